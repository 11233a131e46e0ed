#pragma once

#include <termios.h>

namespace Kestrovanix::LensEncoderWrapper {

// Both serial encoders speak 115200 baud 8N1 without flow control, and read with poll, so reads
// return at once.
inline void makeRaw115200(termios& attributes) {
    cfmakeraw(&attributes);
    cfsetispeed(&attributes, B115200);
    cfsetospeed(&attributes, B115200);
    attributes.c_cc[VMIN] = 0;
    attributes.c_cc[VTIME] = 0;
    attributes.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    attributes.c_cflag |= CS8 | CLOCAL | CREAD;
}

}  // namespace Kestrovanix::LensEncoderWrapper

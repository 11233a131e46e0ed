/*
 * Binds the slots of the table to hidapi's own functions, once, on the first call; later callers
 * share the same constant table.
 */
#include "encoders/HidOps.h"

namespace Kestrovanix::LensEncoderWrapper::Indiemark {

const HidOps& hidapiOps() {
    static const HidOps ops{&hid_enumerate, &hid_free_enumeration,
                            &hid_open_path, &hid_read_timeout,
                            &hid_write,     &hid_error,
                            &hid_close,     &hid_init,
                            &hid_exit};
    return ops;
}

}  // namespace Kestrovanix::LensEncoderWrapper::Indiemark

/*
 * Turns requests into byte frames for the transport, then checks and decodes the answers. A
 * request writes first and reads afterwards on the calling thread. There are two ways of reading:
 * readExpected passes over foreign frames until a deadline, while the lens name, control source
 * and state requests judge the first frame that arrives and throw std::runtime_error if it does
 * not fit. Transport read errors pass through to the caller, except in
 * checkInitializationComplete.
 */
#include "encoders/CanonRfPzaProtocol.h"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t frameEnd = 0xBF;
constexpr std::uint8_t typeCStart = 0xBE;
constexpr std::size_t typeASize = 3;
constexpr std::size_t typeBSize = 6;
constexpr std::size_t typeCHeaderSize = 6;

// Rounds toward zero, so a deadline less than a millisecond away gives zero, and one already
// passed can give a negative count.
std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// The size is compared first, so front and back are not called on an empty frame. With the sizes
// used here, 3 and 6, a match also means that frame[1] exists.
bool isFrame(const CanonRfPzaProtocol::Frame& frame, std::size_t size, std::uint8_t command) {
    return frame.size() == size && frame.front() == command && frame.back() == frameEnd;
}

// Names the skipped frame's command and subcommand (a one-byte frame has only the first).
// Standard error keeps its number format for whoever writes there next.
void reportSkippedFrame(const char* typeName, const CanonRfPzaProtocol::Frame& frame) {
    const std::ios_base::fmtflags format = std::cerr.flags();
    std::cerr << "Skipping unexpected frame while waiting " << typeName << " " << std::hex << int{frame[0]};
    if (frame.size() > 1) std::cerr << " " << int{frame[1]};
    std::cerr << ": " << frameToHex(frame) << "\n";
    std::cerr.flags(format);
}

}  // namespace

std::string frameToHex(const CanonRfPzaProtocol::Frame& frame) {
    return fmt::format("{:02X}", fmt::join(frame, " "));
}

void CanonRfPzaProtocol::send(const Frame& frame) {
    _transport.writeAll(frame.data(), frame.size());
}

void CanonRfPzaProtocol::sendTypeA(std::uint8_t command, std::uint8_t subcommand) {
    send({command, subcommand, frameEnd});
}

// Splits the value into groups of 2, 7 and 7 bits, highest first, so no value byte can equal the
// end mark 0xBF. For 1000 the hexadecimal bytes are 00 07 68, since 7 * 128 + 104 = 1000.
void CanonRfPzaProtocol::sendTypeB(std::uint8_t command, std::uint8_t subcommand, std::uint16_t value) {
    send({command, subcommand, static_cast<std::uint8_t>((value >> 14) & 0x03),
          static_cast<std::uint8_t>((value >> 7) & 0x7F), static_cast<std::uint8_t>(value & 0x7F), frameEnd});
}

void CanonRfPzaProtocol::sendTypeC(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                   const std::vector<std::uint8_t>& data) {
    // The count covers the data bytes alone, without header or end mark. Being one byte, it can
    // describe at most 255 of them.
    Frame frame{typeCStart, a, b, c, d, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(frameEnd);
    send(frame);
}

void CanonRfPzaProtocol::sendControllerCommand() {
    sendTypeA(0x80, 0xC6);
}

// Reverses sendTypeB: 00 07 68 gives (7 << 7) + 104 = 1000. A frame of fewer than five bytes makes
// at() throw std::out_of_range.
std::uint16_t CanonRfPzaProtocol::decodeTypeB16(const Frame& frame) {
    return static_cast<std::uint16_t>(((frame.at(2) & 0x7F) << 14) | ((frame.at(3) & 0x7F) << 7) |
                                      (frame.at(4) & 0x7F));
}

// With hi 0x01 and lo 0x05 the result is 0x85.
std::uint8_t CanonRfPzaProtocol::decodeTypeCOneByte(std::uint8_t hi, std::uint8_t lo) {
    return static_cast<std::uint8_t>((hi << 7) | (lo & 0x7F));
}

// Index 2 gives 7, while 5, 6 and 7 share the value 9. An index of 11 or more gives 0, which does
// not occur in the table.
int CanonRfPzaProtocol::decodeIe(std::uint16_t index) {
    static constexpr std::array<int, 11> values{1, 2, 7, 5, 8, 9, 9, 9, 3, 4, 6};
    return index < values.size() ? values[index] : 0;
}

CanonRfPzaProtocol::Frame CanonRfPzaProtocol::readExpected(std::size_t size, std::uint8_t command,
                                                           std::uint8_t subcommand, Milliseconds timeout,
                                                           const char* typeName) {
    // One deadline covers the whole wait, so skipped frames use up the caller's time: with 100 ms
    // and a foreign frame after 30, the next read gets about 70. A timeout of zero or less throws
    // without reading.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        Frame frame = _transport.readFrame(remainingUntil(deadline));
        if (isFrame(frame, size, command) && frame[1] == subcommand) return frame;
        reportSkippedFrame(typeName, frame);
    }
    throw std::runtime_error(std::string("timeout waiting expected ") + typeName);
}

CanonRfPzaProtocol::Frame CanonRfPzaProtocol::readExpectedTypeA(std::uint8_t command, std::uint8_t subcommand,
                                                                Milliseconds timeout) {
    return readExpected(typeASize, command, subcommand, timeout, "Type-A");
}

CanonRfPzaProtocol::Frame CanonRfPzaProtocol::readExpectedTypeB(std::uint8_t command, std::uint8_t subcommand,
                                                                Milliseconds timeout) {
    return readExpected(typeBSize, command, subcommand, timeout, "Type-B");
}

// Takes exactly one frame and leaves its subcommand unchecked, because that byte carries the
// answer for the caller.
CanonRfPzaProtocol::Frame CanonRfPzaProtocol::readTypeAFrame(std::uint8_t command, Milliseconds timeout) {
    Frame frame = _transport.readFrame(timeout);
    if (!isFrame(frame, typeASize, command)) throw std::runtime_error("unexpected Type-A response");
    return frame;
}

CanonRfPzaProtocol::Frame CanonRfPzaProtocol::readExpectedTypeAAnySubcmd(std::uint8_t command, Milliseconds timeout) {
    return readTypeAFrame(command, timeout);
}

// The answer repeats the two bytes that sendControllerCommand sends.
void CanonRfPzaProtocol::waitControllerAnswer(Milliseconds timeout) {
    readExpectedTypeA(0x80, 0xC6, timeout);
}

// The write stands outside the try block, so its failure reaches the caller, while a timeout or a
// failed read becomes false. The arrival of the answer is what counts; its value is not looked at.
bool CanonRfPzaProtocol::checkInitializationComplete(Milliseconds timeout) {
    sendTypeB(0x86, 0xC0, 0);
    try {
        readExpectedTypeB(0x86, 0xC0, timeout);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::uint16_t CanonRfPzaProtocol::requestData16(std::uint8_t subcommand, Milliseconds timeout) {
    sendTypeA(0x94, subcommand);
    return decodeTypeB16(readExpectedTypeB(0x94, subcommand, timeout));
}

// The state lies in the answer's subcommand. Zero covers every subcommand other than the two
// tested, so it does not tell them apart.
int CanonRfPzaProtocol::requestIsState(Milliseconds timeout) {
    sendTypeA(0x9B, 0xCF);
    const Frame frame = readTypeAFrame(0x9B, timeout);
    if (frame[1] == 0xC2) return 2;
    if (frame[1] == 0xC3) return 1;
    return 0;
}

std::string CanonRfPzaProtocol::requestLensName(Milliseconds timeout) {
    sendTypeC(0x80, 0x81, 0x00, 0x00, {});
    const Frame frame = _transport.readFrame(timeout);
    if (frame.size() < typeCHeaderSize + 1 || frame[0] != typeCStart || frame[1] != 0x80 || frame[2] != 0x81 ||
        frame.back() != frameEnd) {
        throw std::runtime_error("invalid lens name response");
    }
    const std::size_t byteCount = frame[5];
    // The count must agree with the real length before the loop indexes by it: a count of 4 needs
    // 4 + 6 + 1 = 11 bytes.
    if (frame.size() != byteCount + typeCHeaderSize + 1) throw std::runtime_error("invalid lens name frame size");
    std::string name;
    // Two data bytes make one character, so a count of 4 reads frame[6] to frame[9] and gives two.
    // An odd last byte is left out, and a count of zero gives an empty name.
    for (std::size_t k = 0; k < byteCount / 2; ++k) {
        name.push_back(static_cast<char>(decodeTypeCOneByte(frame[6 + 2 * k], frame[7 + 2 * k])));
    }
    return name;
}

std::array<bool, 7> CanonRfPzaProtocol::requestControlSource(std::uint8_t channel, Milliseconds timeout) {
    sendTypeC(0x85, channel, 0x01, 0x00, {});
    const Frame frame = _transport.readFrame(timeout);
    const bool valid = frame.size() == 9 && frame[0] == typeCStart && frame[1] == 0x85 && frame[2] == channel &&
                       frame[3] == 0x01 && frame[4] == 0x00 && frame[5] == 0x02 && frame[8] == frameEnd;
    if (!valid) throw std::runtime_error("invalid control source response");
    const std::uint8_t d = decodeTypeCOneByte(frame[6], frame[7]);
    const auto bit = [d](int n) { return ((d >> n) & 1) != 0; };
    // Bit 7 enters inverted and bit 5 is left out. For data bytes 00 41 in hexadecimal, d is 0x41
    // and the result is true, true, false, false, false, false, true.
    return {!bit(7), bit(6), bit(4), bit(3), bit(2), bit(1), bit(0)};
}

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

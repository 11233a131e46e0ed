#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "encoders/SerialTransport.h"

namespace Kestrovanix::LensEncoderWrapper::CanonRfPza {

// The adapter's frames, all ending in 0xBF, values in 7-bit groups:
//   A  command, subcommand, BF
//   B  command, subcommand, b2, b3, b4, BF         (a 16-bit value; of b2 only two bits count)
//   C  BE, a, b, c, d, n, n data bytes, BF
// One operation per request, each waiting for its own answer. Not safe for concurrent use; it
// keeps no state besides the transport it borrows.
class CanonRfPzaProtocol {
public:
    using Frame = std::vector<std::uint8_t>;
    using Milliseconds = std::chrono::milliseconds;

    explicit CanonRfPzaProtocol(SerialTransport& transport) : _transport(transport) {}

    void sendTypeA(std::uint8_t command, std::uint8_t subcommand);
    void sendTypeB(std::uint8_t command, std::uint8_t subcommand, std::uint16_t value);
    void sendTypeC(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                   const std::vector<std::uint8_t>& data);
    void sendControllerCommand();

    static std::uint16_t decodeTypeB16(const Frame& frame);
    // A byte carried in two 7-bit halves: bit 7 from bit 0 of hi, bits 0 to 6 from lo.
    static std::uint8_t decodeTypeCOneByte(std::uint8_t hi, std::uint8_t lo);
    static int decodeIe(std::uint16_t index);

    // Frames other than the expected one are skipped with a line on standard error until the
    // time is up; a failing frame read passes out as it is.
    Frame readExpectedTypeA(std::uint8_t command, std::uint8_t subcommand, Milliseconds timeout);
    Frame readExpectedTypeB(std::uint8_t command, std::uint8_t subcommand, Milliseconds timeout);
    Frame readExpectedTypeAAnySubcmd(std::uint8_t command, Milliseconds timeout);

    void waitControllerAnswer(Milliseconds timeout);
    bool checkInitializationComplete(Milliseconds timeout);
    std::uint16_t requestData16(std::uint8_t subcommand, Milliseconds timeout);
    int requestIsState(Milliseconds timeout);
    std::string requestLensName(Milliseconds timeout);
    std::array<bool, 7> requestControlSource(std::uint8_t channel, Milliseconds timeout);

private:
    void send(const Frame& frame);
    Frame readExpected(std::size_t size, std::uint8_t command, std::uint8_t subcommand, Milliseconds timeout,
                       const char* typeName);
    Frame readTypeAFrame(std::uint8_t command, Milliseconds timeout);

    SerialTransport& _transport;
};

// A frame for diagnostics: two uppercase hexadecimal digits per byte, separated by blanks.
std::string frameToHex(const CanonRfPzaProtocol::Frame& frame);

}  // namespace Kestrovanix::LensEncoderWrapper::CanonRfPza

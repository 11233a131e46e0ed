#pragma once
// Result codes of every interface method (COM HRESULT values) and the exception that carries
// one inside a deliverable.

#include <cstdint>
#include <exception>
#include <string>

namespace Kestrovanix::InterfaceContract {

using ExceptionCode = uint32_t;

namespace Codes {
constexpr ExceptionCode Ok = 0;
constexpr ExceptionCode NotImplemented = 0x80004001;
constexpr ExceptionCode NoInterface = 0x80004002;
constexpr ExceptionCode Pointer = 0x80004003;
constexpr ExceptionCode Fail = 0x80004005;
constexpr ExceptionCode OutOfMemory = 0x8007000E;
constexpr ExceptionCode InvalidArgument = 0x80070057;
}  // namespace Codes

// What a failed interface call throws in the caller, and what a callee throws to return a
// chosen code.
class Exception : public std::exception {
public:
    Exception(ExceptionCode code, std::string message) : _code(code), _message(std::move(message)) {}
    ExceptionCode code() const noexcept { return _code; }
    const std::string& message() const noexcept { return _message; }
    const char* what() const noexcept override { return _message.c_str(); }

private:
    ExceptionCode _code;
    std::string _message;
};

}  // namespace Kestrovanix::InterfaceContract

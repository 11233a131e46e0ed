#pragma once
// What a contract call failed with, for table-driven tests of codes and messages.

#include <kestrovanix/contract/ExceptionCode.h>

#include <functional>
#include <string>
#include <utility>

namespace KxTest {

// (code, message) of the call's failure; (0, "") when it succeeds.
inline std::pair<Kestrovanix::InterfaceContract::ExceptionCode, std::string> failureOf(
    const std::function<void()>& call) {
    try {
        call();
    } catch (const Kestrovanix::InterfaceContract::Exception& e) {
        return {e.code(), e.message()};
    }
    return {Kestrovanix::InterfaceContract::Codes::Ok, ""};
}

}  // namespace KxTest

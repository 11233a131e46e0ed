#pragma once
// What a call failed with, one helper per kind of failure: failureOf for contract calls
// (InterfaceContract::Exception), thrownText for plain C++ exceptions of a given type.

#include <kestrovanix/contract/ExceptionCode.h>

#include <functional>
#include <string>
#include <utility>

namespace KxTest {

// (code, message) of the contract call's failure; (0, "") when it succeeds.
inline std::pair<Kestrovanix::InterfaceContract::ExceptionCode, std::string> failureOf(
    const std::function<void()>& call) {
    try {
        call();
    } catch (const Kestrovanix::InterfaceContract::Exception& e) {
        return {e.code(), e.message()};
    }
    return {Kestrovanix::InterfaceContract::Codes::Ok, ""};
}

// The text of the exception of type E that call throws; "no error" when it throws none. An
// exception of another type is not caught, so the test reports it.
template <class E, class Call>
std::string thrownText(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace KxTest

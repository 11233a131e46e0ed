#pragma once

#include <exception>
#include <string>

// The text of the exception that call throws, or "no error".
template <class Call>
std::string thrownMessage(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

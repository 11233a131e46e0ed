#pragma once

#include <kestrovanix/tracking/ILibrary.h>
#include <kestrovanix/tracking/ILibraryInternal.h>

#include <gtest/gtest.h>

#include <string>

// The library as the service program finds it: beside the working directory.
inline constexpr const char* trackingLibraryPath = "./libKestrovanixZylTracking.so";

inline Kestrovanix::Zyl::Tracking::ILibrary loadTrackingLibrary() {
    return Kestrovanix::InterfaceContract::getLibraryInterface<Kestrovanix::Zyl::Tracking::ILibrary>(
        trackingLibraryPath);
}

// Runs call and returns the code and message of the contract exception it throws.
template <class Call>
std::pair<Kestrovanix::InterfaceContract::ExceptionCode, std::string> failureOf(Call&& call) {
    try {
        call();
    } catch (const Kestrovanix::InterfaceContract::Exception& e) {
        return {e.code(), e.message()};
    }
    ADD_FAILURE() << "the call succeeded";
    return {0, ""};
}

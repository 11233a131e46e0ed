#pragma once

#include <kestrovanix/testsupport/Failure.h>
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

// The code and message of a contract call's failure: the shared helper.
using KxTest::failureOf;

#pragma once

#include <spdlog/spdlog.h>

#include <memory>

// The service's logger "main"; spdlog's default one while the service has not made it (tests, tools).
inline std::shared_ptr<spdlog::logger> gpioLogger() {
    auto logger = spdlog::get("main");
    return logger ? logger : spdlog::default_logger();
}

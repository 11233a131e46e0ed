#pragma once

#include "status/SubsystemStatus.h"

// Error bits of the genlock input.
class GpioSubsystemStatus : public SubsystemStatus {
public:
    using SubsystemStatus::SubsystemStatus;
};

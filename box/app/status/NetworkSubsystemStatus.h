#pragma once

#include "status/SubsystemStatus.h"

// Error bits of the FreeD output socket.
class NetworkSubsystemStatus : public SubsystemStatus {
public:
    using SubsystemStatus::SubsystemStatus;
};

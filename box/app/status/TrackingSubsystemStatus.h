#pragma once

#include "status/SubsystemStatus.h"

// Error bits of the tracking pipeline's libraries, network, environment, placement and task.
class TrackingSubsystemStatus : public SubsystemStatus {
public:
    using SubsystemStatus::SubsystemStatus;
};

#pragma once

#include "status/SubsystemStatus.h"

// Error bits of the settings file and its updates.
class SettingsSubsystemStatus : public SubsystemStatus {
public:
    using SubsystemStatus::SubsystemStatus;
};

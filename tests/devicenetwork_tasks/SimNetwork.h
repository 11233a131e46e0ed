#pragma once
// An in-memory link whose registry fills each node's properties cache through the property task.

#include "SimLink.h"

#include <kestrovanix/devicenetwork/tasks/PropertiesCacheLoader.h>

namespace Kestrovanix::DeviceNetwork::Test {

class SimNetwork final : public SimLink {
public:
    explicit SimNetwork(std::vector<Sim::NodeConfig> nodes)
        : SimLink(std::move(nodes),
                  [](const DeviceBox::DevicePtr& device) { return Tasks::makePropertiesCache(device); }) {}
};

}  // namespace Kestrovanix::DeviceNetwork::Test

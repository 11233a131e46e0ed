#pragma once
// An in-memory link whose registry fills each node's properties cache through the property task,
// every wait of the load bounded by answerTimeout (the library's 10 s unless a test shortens it).

#include "SimLink.h"

#include <kestrovanix/devicenetwork/tasks/PropertiesCacheLoader.h>

#include <chrono>

namespace Kestrovanix::DeviceNetwork::Test {

class SimNetwork final : public SimLink {
public:
    explicit SimNetwork(
        std::vector<Sim::NodeConfig> nodes,
        std::chrono::milliseconds answerTimeout = Tasks::Default::PropertyManager::Cotask::DefaultAnswerTimeout)
        : SimLink(std::move(nodes), [answerTimeout](const DeviceBox::DevicePtr& device) {
              return Tasks::makePropertiesCache(device, answerTimeout);
          }) {}
};

}  // namespace Kestrovanix::DeviceNetwork::Test

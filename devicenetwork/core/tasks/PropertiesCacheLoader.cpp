/*
 * Fills the node's property cache by running the property task once, from launch to stop. A
 * temporary client is connected to the task, loadAll reads key after key through it, and the end
 * of the inner scope takes both down again before the result is decided.
 */
#include <kestrovanix/devicenetwork/tasks/PropertiesCacheLoader.h>

#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/DeviceTasks.h>

#include <algorithm>

namespace Kestrovanix::DeviceNetwork::Tasks {

using Default::PropertyManager::Cotask;
namespace Constants = Default::PropertyManager::Constants;

namespace {

// Reads every key and value into the node's cache; throws on any failed request.
void loadAll(Cotask& cotask, VirtualDevice& device) {
    for (uint32_t index = 0;; ++index) {
        std::string key;
        cotask.getPropertyKeyDeferred(index).get(key);
        // An empty key marks the end of the list: with two properties, indexes 0 and 1 give keys
        // and index 2 stops the loop.
        if (key.empty()) return;
        std::vector<uint8_t> value;
        cotask.getBinaryPropertyDeferred(key).get(value);
        device.cacheProperty(key, std::move(value));
    }
}

}  // namespace

bool makePropertiesCache(const InterfaceContract::ObjectPtr<VirtualDevice>& device,
                         std::chrono::milliseconds answerTimeout) {
    const auto supported = device->supportedTasks();
    if (std::find(supported.begin(), supported.end(), Constants::TaskID) == supported.end()) return false;
    const auto tasks = DeviceTasks::of(*device);
    const uint64_t abandonedBefore = tasks->abandonedLaunches();
    bool loaded = false;
    {
        const auto cotask = InterfaceContract::ObjectPtr<Cotask>::create(device, answerTimeout);
        try {
            const auto connection = cotask->getConnection();
            Interop::IDataReceiver writer;
            {
                std::lock_guard start(tasks->taskStartLock());
                writer = tasks->startTask(Constants::TaskID, connection, {}, answerTimeout);
            }
            if (writer) {
                // Requests need this write path; without it the first one fails. Properties cached
                // before a later failure stay in the cache.
                connection.setDataReceiver(writer);
                loadAll(*cotask, *device);
                loaded = true;
            }
        } catch (const std::exception& e) {
            device->log().log(spdlog::level::err, "Properties cache not loaded: {}", e.what());
        }
    }  // the client and the task's write path go here: the task stops with a bounded idle launch
    // Compared after the scope, so that an unanswered idle launch at the stop counts too: with 2
    // before and 3 now, the result is false even if each property was loaded.
    if (tasks->abandonedLaunches() != abandonedBefore) {
        device->log().log(spdlog::level::err, "Properties cache not loaded: a task launch had no answer in {} ms",
                          answerTimeout.count());
        return false;
    }
    return loaded;
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks

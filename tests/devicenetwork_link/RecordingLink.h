#pragma once
// A link whose node receive streams only record what they get: the framing seen without the
// node layer above it.

#include <kestrovanix/devicenetwork/link/InDeviceBlender.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Test {

struct ReceivedBlock {
    uint8_t node = 0;
    uint8_t stream = 0;
    std::vector<uint8_t> payload;
    bool operator==(const ReceivedBlock&) const = default;
};

class RecordingStream final : public IStreamBlender {
public:
    RecordingStream(uint8_t node, std::vector<ReceivedBlock>& log, const std::map<uint8_t, size_t>& sizes)
        : _node(node), _log(log), _sizes(sizes) {}

    void onDisconnect() override {}
    // Refuses what a device must never send: Connect and the reserved service ids.
    bool handleData(uint8_t stream, const uint8_t* payload, size_t size) override {
        if (stream == 1 || (stream >= 8 && stream <= 15)) return false;
        _log.push_back({_node, stream, std::vector<uint8_t>(payload, payload + size)});
        return true;
    }
    size_t getRealSize(uint8_t stream) const override {
        const auto found = _sizes.find(stream);
        if (found == _sizes.end()) throw std::runtime_error("undeclared");
        return found->second;
    }
    uint32_t getState() const override { return 0; }
    void onStopRx() override {}

private:
    uint8_t _node;
    std::vector<ReceivedBlock>& _log;
    const std::map<uint8_t, size_t>& _sizes;
};

class RecordingSync final : public IDeviceSyncBlender {
public:
    std::shared_ptr<IStreamBlender> createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                    DeviceBlender&) override {
        lowers[lower->nodeIndex()] = lower;
        return std::make_shared<RecordingStream>(lower->nodeIndex(), received, dataSizes);
    }

    std::map<uint8_t, size_t> dataSizes;  // receive stream sizes, the same for every node
    std::vector<ReceivedBlock> received;
    std::map<uint8_t, std::shared_ptr<StreamBlender>> lowers;
};

}  // namespace Kestrovanix::DeviceNetwork::Test

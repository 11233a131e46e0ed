// Framing and cutting throughput of one link (bytes of payload per second) next to a plain
// copy of the same bytes.
#include <kestrovanix/devicenetwork/link/InDeviceBlender.h>

#include <kestrovanix/devicenetwork/link/BlockCutter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Kestrovanix::DeviceNetwork;

// A receive stream that only counts, so the cost measured is the cutter's.
class CountingStream final : public IStreamBlender {
public:
    explicit CountingStream(size_t size) : size_(size) {}
    void onDisconnect() override {}
    bool handleData(uint8_t, const uint8_t* payload, size_t size) override {
        bytes += size;
        if (size > 0) benchmark::DoNotOptimize(payload[0]);
        return true;
    }
    size_t getRealSize(uint8_t) const override { return size_; }
    uint32_t getState() const override { return 0; }
    void onStopRx() override {}
    size_t bytes = 0;

private:
    size_t size_;
};

class CountingSync final : public IDeviceSyncBlender {
public:
    explicit CountingSync(size_t size) : size_(size) {}
    std::shared_ptr<IStreamBlender> createNewDevice(const std::shared_ptr<StreamBlender>& lower,
                                                    DeviceBlender&) override {
        lowers.push_back(lower);
        return std::make_shared<CountingStream>(size_);
    }
    std::vector<std::shared_ptr<StreamBlender>> lowers;

private:
    size_t size_;
};

constexpr size_t Transfer = 512;

// Two nodes, one Event stream each: queue, multiplex into 512-byte transfers, cut back.
void BM_FrameAndCut(benchmark::State& state) {
    const auto packetSize = static_cast<uint8_t>(state.range(0));
    CountingSync transmitSync(packetSize);
    InDeviceBlender transmitter(transmitSync);
    CountingSync receiveSync(packetSize);
    InDeviceBlender receiver(receiveSync);
    BlockCutter cutter(receiver);
    for (uint8_t node = 0; node < 2; ++node) {
        transmitter.getAbstractStreamBlender(node);
        Services::detail::ServiceBroadcastData record{0, packetSize, 0};
        uint8_t payload[6];
        record.encode(payload);
        transmitSync.lowers[node]->handleData(6, payload, sizeof payload);
        const uint8_t feature = 0;
        transmitSync.lowers[node]->handleData(7, &feature, 1);
    }
    std::vector<uint8_t> packet(packetSize, 0x5A);
    std::vector<uint8_t> buffer(Transfer);
    // The service blocks above are cut first, outside the timing.
    while (size_t n = transmitter.getData(buffer.data(), Transfer)) cutter.feed(buffer.data(), n);
    for (auto _ : state) {
        for (int k = 0; k < 16; ++k) {
            for (auto& lower : transmitSync.lowers) lower->handleData(16, packet.data(), packet.size());
        }
        while (size_t n = transmitter.getData(buffer.data(), Transfer)) cutter.feed(buffer.data(), n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32 * packetSize);
}
BENCHMARK(BM_FrameAndCut)->Arg(16)->Arg(64)->Arg(255);

// The floor: the same payload bytes copied once into transfer buffers.
void BM_Memcpy(benchmark::State& state) {
    const size_t packetSize = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(32 * packetSize, 0x5A);
    std::vector<uint8_t> buffer(Transfer);
    for (auto _ : state) {
        for (size_t offset = 0; offset < source.size(); offset += Transfer) {
            std::memcpy(buffer.data(), source.data() + offset, std::min(Transfer, source.size() - offset));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(64)->Arg(255);

}  // namespace

BENCHMARK_MAIN();

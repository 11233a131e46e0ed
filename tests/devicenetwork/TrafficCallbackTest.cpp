/*
 * Stresses TrafficCallback from several threads at once. One test draws link ids in parallel and
 * compares the whole set; the other swaps sniffers while readers call them. Workers are joined
 * before results are checked.
 */
#include <kestrovanix/devicenetwork/core/TrafficCallback.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

using namespace Kestrovanix::DeviceNetwork;
using namespace Kestrovanix::InterfaceContract;

namespace {

TEST(TrafficCallbackTest, LinkIdsCountFromOneAndNeverRepeatAcrossThreads) {
    TrafficCallback callback;
    constexpr uint32_t threads = 4, perThread = 2000;
    std::vector<std::vector<uint32_t>> taken(threads);
    std::vector<std::thread> workers;
    // Each worker fills its own vector, so the callback is the one object they share and the test
    // needs no lock.
    for (auto& ids : taken)
        workers.emplace_back([&] {
            for (uint32_t k = 0; k < perThread; ++k) ids.push_back(callback.nextLinkId());
        });
    for (auto& worker : workers) worker.join();

    std::vector<uint32_t> all;
    for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> expected(threads * perThread);
    std::iota(expected.begin(), expected.end(), 1u);
    // 4 threads times 2000 ids must give exactly 1 to 8000 once sorted; a repeated id or a gap
    // breaks the equality.
    EXPECT_EQ(all, expected);
}

std::atomic<int> liveSniffers{0};

class Sniffer_ : public Implements<Sniffer_, InterfacedObject, Sniffer::ISniffer> {
public:
    Sniffer_() { ++liveSniffers; }
    ~Sniffer_() override { --liveSniffers; }
    void onConnect(std::string_view, uint32_t) {}
    void onDisconnect(uint32_t) {}
    // Writing to a member makes a call on a freed sniffer touch its memory. The total is atomic
    // because several readers may call the same sniffer together.
    void onReceive(uint32_t, std::span<const uint8_t> data) { _bytes += data.size(); }
    void onTransmit(uint32_t, std::span<const uint8_t>) {}

private:
    std::atomic<size_t> _bytes{0};
};

// Readers keep calling whatever sniffer is installed while it is replaced and released; the
// slot holds the only reference of each sniffer, so a call through a released one would touch
// freed memory (caught by the sanitizer builds).
TEST(TrafficCallbackTest, ReplacedSnifferStaysAliveForCallersThatHoldIt) {
    TrafficCallback callback;
    std::atomic<bool> running{true};
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k)
        readers.emplace_back([&] {
            const uint8_t bytes[4] = {1, 2, 3, 4};
            while (running) {
                // The local variable holds its own reference for the length of the call, so a swap
                // in between cannot destroy the sniffer.
                if (Sniffer::ISniffer sniffer = callback.getSniffer())
                    sniffer.onReceive(1u, std::span<const uint8_t>(bytes));
            }
        });
    for (int k = 0; k < 500; ++k) {
        callback.setSniffer(ObjectPtr<Sniffer_>::create().as<Sniffer::ISniffer>());
        if (k % 3 == 0) callback.setSniffer(Sniffer::ISniffer());
    }
    running = false;
    for (auto& reader : readers) reader.join();
    // The last round has k = 499, and 499 % 3 is 1, so the slot is not cleared and one sniffer
    // remains. Readers are joined first because they could still hold an older one.
    EXPECT_EQ(liveSniffers, 1);
    callback.setSniffer(Sniffer::ISniffer());
    EXPECT_EQ(liveSniffers, 0);
}

}  // namespace

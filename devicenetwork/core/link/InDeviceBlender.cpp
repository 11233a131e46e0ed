/*
 * Finds the pair of streams for a node index or makes it on first use, under the critical section:
 * a transmitter that reports to this object, and the receiving stream built on top of it.
 */
#include <kestrovanix/devicenetwork/link/InDeviceBlender.h>

#include <kestrovanix/contract/Runtime.h>

#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

IStreamBlender& InDeviceBlender::getAbstractStreamBlender(uint8_t nodeIndex) {
    Threading::CriticalSectionLock lock;
    if (Entry* entry = _findEntry(nodeIndex)) return *entry->upper;
    // StreamBlender sets this bit in the first header byte to mark a compressed header, so a node
    // index that contained it could not be told from one.
    if (nodeIndex >= Services::CompressedHeaderBit) {
        throw std::runtime_error("Node index " + std::to_string(nodeIndex) + " out of range");
    }
    if (_entryCount() >= MaxNodes) {
        throw std::runtime_error("Link has no room for node index " + std::to_string(nodeIndex) + ": " +
                                 std::to_string(MaxNodes) + " nodes already");
    }
    auto lower = std::make_shared<StreamBlender>(nodeIndex, this);
    auto upper = _syncBlender.createNewDevice(lower, *this);
    if (!upper) throw std::runtime_error("No stream for node index " + std::to_string(nodeIndex));
    IStreamBlender& stream = *upper;
    _addEntry({nodeIndex, std::move(upper), std::move(lower)});
    return stream;
}

}  // namespace Kestrovanix::DeviceNetwork

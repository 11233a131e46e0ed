/*
 * Each path's entry appears on first use and stays, so a grown bound carries over from one link to
 * the next on the same node.
 */
#include <kestrovanix/devicenetwork/network/SetUpBackOff.h>

#include <algorithm>

namespace Kestrovanix::DeviceNetwork {

void SetUpBackOff::onLinkOpened(const std::string& path, const std::string& node) {
    Path& entry = _paths[path];
    if (entry.node == node) return;
    entry = {node, FirstBound};
}

SetUpBackOff::Duration SetUpBackOff::bound(const std::string& path) const {
    const auto found = _paths.find(path);
    return found == _paths.end() ? FirstBound : found->second.bound;
}

void SetUpBackOff::onKeptThroughBound(const std::string& path) {
    _paths[path].bound = FirstBound;
}

void SetUpBackOff::onEndedByBound(const std::string& path) {
    Duration& bound = _paths[path].bound;
    // Successive ended links give 40 s, 80 s, 160 s, then 240 s, where the cap replaces 320 s.
    bound = std::min(2 * bound, MaxBound);
}

}  // namespace Kestrovanix::DeviceNetwork

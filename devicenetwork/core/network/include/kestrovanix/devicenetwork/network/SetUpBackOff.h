#pragma once
// The set-up bound of each USB device path of a network: how long a link there may hold no
// complete node that keeps it (KeepingNodes) before it is ended and its tracker opened and
// configured again. A tracker slower than the bound is found once the bound has grown past it:
// each link the bound ends doubles it, up to MaxBound. A plug (a new device node on the path)
// and a link there that kept a complete node for its whole bound set it back to FirstBound.
// Not locked: the network guards it with its list lock.

#include <chrono>
#include <map>
#include <string>

namespace Kestrovanix::DeviceNetwork {

class SetUpBackOff {
public:
    using Duration = std::chrono::steady_clock::duration;

    // More than three times the slowest link's start to its first complete node measured in the
    // service, in the emulated lab guest, thread-sanitised, on two busy cores (11.7 s).
    static constexpr Duration FirstBound = std::chrono::seconds(40);
    // A tracker that never answers is configured again at most this often, and one that
    // answers at last is found within this long.
    static constexpr Duration MaxBound = std::chrono::minutes(4);

    // A link was opened on the path through its usbfs node.
    void onLinkOpened(const std::string& path, const std::string& node);
    Duration bound(const std::string& path) const;
    // A link there kept a complete node for the whole bound.
    void onKeptThroughBound(const std::string& path);
    // The bound ended a link there.
    void onEndedByBound(const std::string& path);

private:
    struct Path {
        std::string node;
        Duration bound = FirstBound;
    };

    std::map<std::string, Path> _paths;
};

}  // namespace Kestrovanix::DeviceNetwork

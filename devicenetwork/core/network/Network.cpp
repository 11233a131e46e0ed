/*
 * Opens, lists and retires the USB and TCP links of a network. Discovery callbacks bring USB paths
 * and IP addresses; each new one becomes a link in a list guarded by _listMutex, and all links
 * share one device box. USB links are retired at each scan and by the cleanup thread, TCP links by
 * the cleanup thread alone. Slow work, such as opening, closing and releasing links, runs outside
 * _listMutex, and _usbPathsOpeningOrClosing reserves a USB path meanwhile. Creation checks a
 * filter against every live network, and teardown stops the threads before it empties the lists.
 */
#include <kestrovanix/devicenetwork/network/Network.h>

#include <kestrovanix/devicenetwork/core/Formatters.h>
#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/tasks/PropertiesCacheLoader.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace Kestrovanix::DeviceNetwork {

using InterfaceContract::Exception;
using InterfaceContract::ObjectPtr;

namespace {

// The pause between two cleanup passes, so a dead TCP link stays listed for about this long at
// most before a pass takes it.
constexpr std::chrono::milliseconds CleanupPeriod{500};

// What began the time without a keeping node, as the bound's warning says it.
const char* sinceWhat(KeepingNodes::Cause cause) {
    switch (cause) {
        case KeepingNodes::Cause::LastNodeWent:
            return "its last one going";
        case KeepingNodes::Cause::StreamBegunAgain:
            return "its tracker beginning its stream again";
        case KeepingNodes::Cause::Start:
            break;
    }
    return "its start";
}

// The live networks of the process, in creation order. Plain pointers: a network removes
// itself in its destructor.
struct LiveNetworks {
    std::mutex creationLock;  // guards networks; held across a whole creation
    std::vector<Network*> networks;
};

LiveNetworks& liveNetworks() {
    static LiveNetworks instance;
    return instance;
}

// Compares every existing entry with every requested one and throws at the first overlap.
// createNetwork calls it inside its try block, so its client sees an empty network and a log
// entry, not this exception.
template <class Entry>
void refuseOverlap(const std::vector<Entry>& existing, const std::vector<Entry>& requested, const char* side) {
    for (const auto& have : existing) {
        for (const auto& want : requested) {
            if (!Network::overlaps(have, want)) continue;
            Log::getLogger()->error(
                "Requested {} device description {} conflicted with existing {} in another network instance", side,
                want, have);
            throw std::runtime_error(std::string("Requested ") + side +
                                     " device description overlapped with existing in another network instance");
        }
    }
}

// Moves the entries whose link has ended out of list, keeping the order of the others.
template <class Entry, class Ended>
std::vector<Entry> takeEnded(std::vector<Entry>& list, Ended ended) {
    // Compacts in place: kept marks the next slot for a survivor. With a, b, c where b has ended,
    // a stays, b goes to taken, c moves into slot 1, and the erase below cuts the list from slot
    // 2.
    std::vector<Entry> taken;
    auto kept = list.begin();
    for (auto& entry : list) {
        if (!ended(entry)) {
            // Until the first ended entry, kept and entry are the same element; moving it onto
            // itself could leave it empty.
            if (&*kept != &entry) *kept = std::move(entry);
            ++kept;
        } else {
            taken.push_back(std::move(entry));
        }
    }
    list.erase(kept, list.end());
    return taken;
}

}  // namespace

// Fails in two ways: a filter without usable entries throws invalid_argument to the caller, while
// anything thrown later, an overlap included, is logged and answered with an empty INetwork.
INetwork Network::createNetwork(const IDeviceFilter& filter) {
    const auto usb = getUsbFilter(filter);
    const auto ip = getIpFilter(filter);
    if (usb.empty() && ip.empty()) {
        Log::getLogger()->error("Empty description passed to createNetwork()");
        throw std::invalid_argument("Can't create network with empty description");
    }
    try {
        LiveNetworks& live = liveNetworks();
        // Held from the overlap check until the network is listed, so two concurrent creations
        // with overlapping filters cannot both pass the check.
        std::lock_guard lock(live.creationLock);
        Log::getLogger()->info("Start network creation");
        for (const Network* network : live.networks) {
            refuseOverlap(getUsbFilter(network->_deviceFilter), usb, "usb");
            refuseOverlap(getIpFilter(network->_deviceFilter), ip, "ip");
        }
        // Room first: a network released under creationLock would wait for it in its destructor.
        live.networks.reserve(live.networks.size() + 1);
        auto network = ObjectPtr<Network>::create(filter);
        live.networks.push_back(network.get());
        Log::getLogger()->info("network created");
        return network.as<INetwork>();
    } catch (const std::exception& e) {
        Log::getLogger()->critical("Create network failed; Error {}", e.what());
    } catch (...) {
        Log::getLogger()->critical("Create network failed; Unknown Error");
    }
    return {};
}

// The filter tells no count: entries are read from index 0 until it throws the contract's
// Exception, which marks the end. Other exceptions go to the caller.
std::vector<UsbDeviceFilter> Network::getUsbFilter(const IDeviceFilter& filter) {
    std::vector<UsbDeviceFilter> entries;
    for (uint32_t index = 0;; ++index) {
        UsbDeviceFilter entry{};
        try {
            filter.getUsbDevice(index, entry);
        } catch (const Exception&) {
            return entries;
        }
        entries.push_back(entry);
    }
}

// Reads like getUsbFilter, but an entry whose address or mask does not parse also ends the list,
// and the entries after it are not read.
std::vector<IpDeviceRawFilter> Network::getIpFilter(const IDeviceFilter& filter) {
    std::vector<IpDeviceRawFilter> entries;
    for (uint32_t index = 0;; ++index) {
        std::string address, mask;
        try {
            filter.getIpDevice(index, address);
            filter.getIpDeviceMask(index, mask);
        } catch (const Exception&) {
            return entries;
        }
        auto parsedAddress = parseFilterAddress(address);
        auto parsedMask = parseFilterAddress(mask);
        if (!parsedAddress || !parsedMask) return entries;
        entries.push_back({*parsedAddress, *parsedMask});
    }
}

// Two filters overlap when one device could match both: same vid, and pids equal in each bit that
// both masks compare. Pid 0x0010 with mask 0xFFF0 and pid 0x0012 with mask 0xFFFF differ by
// 0x0002, which the first mask drops, so they overlap; 0x0022 instead leaves 0x0030, so they do
// not.
bool Network::overlaps(const UsbDeviceFilter& a, const UsbDeviceFilter& b) {
    return a.vid == b.vid && ((a.pid ^ b.pid) & a.pidMask & b.pidMask & 0xFFFF) == 0;
}

bool Network::overlaps(const IpDeviceRawFilter& a, const IpDeviceRawFilter& b) {
    const auto word = [](const Networking::IPAddress& address) { return address.InternalIPv4Address(); };
    return ((word(a.address) ^ word(b.address)) & word(a.mask) & word(b.mask)) == 0;
}

void Network::setLogLevel(LogLevel level) {
    Log::getLogger()->info("Kdn change log level to {}", level);
    Log::setLogLevel(level);
}

Network::Network(IDeviceFilter filter) : Network(std::move(filter), Seams{}) {}

Network::Network(IDeviceFilter filter, Seams seams) : _seams(std::move(seams)), _deviceFilter(std::move(filter)) {
    // Made before the discoverers, because their callbacks pass it to the links they open.
    _deviceBox = DeviceBox::create([](const DevicePtr& device) { return Tasks::makePropertiesCache(device); });
    const auto usb = getUsbFilter(_deviceFilter);
    if (!usb.empty()) {
        _usbDiscover = std::make_unique<UsbDeviceDiscover>(
            usb, [this](std::vector<std::string> paths) { onUsbList(std::move(paths)); }, _seams.usbScanPeriodMs,
            _seams.usbManager);
    }
    const auto ip = getIpFilter(_deviceFilter);
    if (!ip.empty()) {
        // A standard exception here costs the network its IP discovery but not its USB side. One
        // from the USB discoverer above is not caught and fails the construction.
        try {
            _udpDiscover =
                std::make_unique<UdpDeviceDiscover>(ip, [this](std::string address) { onAnnouncement(address); });
        } catch (const std::exception& e) {
            Log::getLogger()->error("Cann't start UdpDeviceDiscover. Error {}", e.what());
        }
    }
    // A constructor that throws gets no destructor call, so the handler has to end the discoverers
    // itself. The thread is started last, when the box and the discoverers are in place.
    try {
        _cleanupThread = std::thread([this] { _cleanupLoop(); });
    } catch (...) {
        // The discoverers' threads use the lists: they end before the lists go.
        _usbDiscover.reset();
        _udpDiscover.reset();
        throw;
    }
}

// The order matters: first the sources of new links, then the cleanup thread, then property
// loading, and the links themselves last, when none of this network's threads touches the lists.
Network::~Network() {
    // No discovery callback runs after this.
    _usbDiscover.reset();
    _udpDiscover.reset();
    _stopCleanup();
    _deviceBox->stopLoading();
    std::vector<UsbDevicePtr> usbDevices;
    {
        LiveNetworks& live = liveNetworks();
        // Held until the USB links are let go, so a creation waiting for this lock finds both the
        // filter and this network's hold on its USB devices gone.
        std::lock_guard lock(live.creationLock);
        std::erase(live.networks, this);
        {
            std::lock_guard list(_listMutex);
            usbDevices.swap(_usbDevices);
        }
        usbDevices.clear();
        Log::getLogger()->info("Release network");
    }
    _deviceBox.reset();
    std::vector<TcpLink> tcpDevices;
    {
        std::lock_guard list(_listMutex);
        tcpDevices.swap(_tcpDevices);
    }
    tcpDevices.clear();
    _deviceFilter = IDeviceFilter();
}

void Network::onUsbList(std::vector<std::string> paths) {
    updateUsbDeviceList(paths);
}

// Removes the ended links from the list and reserves their paths under one lock. Without the
// reservation a scan could find the path unknown and open the device while its old link is still
// closing. Callers must pass the result to _closeUsbLinks, which lifts the reservation.
std::vector<Network::UsbDevicePtr> Network::_takeEndedUsbDevices() {
    std::lock_guard lock(_listMutex);
    const auto now = _seams.clock();
    auto ended = takeEnded(_usbDevices, [&](const UsbDevicePtr& device) { return _hasEnded_(*device, now); });
    for (const auto& device : ended) _usbPathsOpeningOrClosing.insert(device->getPath());
    return ended;
}

// Called with _listMutex held, which also covers _setUpBackOff. A link ends when it is dead or
// when it has gone its path's whole bound without a keeping node. With a bound of 10 s, a link
// without one for 8 s stays and one at 12 s is ended.
bool Network::_hasEnded_(const UsbPhysicalDevice& device, KeepingNodes::TimePoint now) {
    // A dead link is taken without a word to the back-off, so a device going away does not count
    // as a set-up that failed.
    if (!device.isAlive()) return true;
    const std::string path = device.getPath();
    const auto bound = _setUpBackOff.bound(path);
    const auto hold = device.keepingNodes().hold();
    if (hold.kept) {
        // True again at each pass once the bound is reached, so the back-off hears of the same
        // long hold repeatedly.
        if (now - hold.since >= bound) _setUpBackOff.onKeptThroughBound(path);
        return false;
    }
    if (now - hold.since < bound) return false;
    Log::getLogger()->warn("Device {} held no complete node within {} s of {}", path,
                           std::chrono::duration<double>(bound).count(), sinceWhat(hold.cause));
    _setUpBackOff.onEndedByBound(path);
    return true;
}

// Expects links from _takeEndedUsbDevices. The paths are copied first because they are needed
// after the links are released.
void Network::_closeUsbLinks(std::vector<UsbDevicePtr> links) {
    if (links.empty()) return;
    std::vector<std::string> paths;
    for (const auto& link : links) {
        paths.push_back(link->getPath());
        // At once, even while a task still holds the link: the device is free for the next one.
        link->close();
    }
    // Released outside _listMutex, as a link's end takes node and registry locks.
    links.clear();
    // Lifted last, after every link is closed and released; from here a scan may claim these paths
    // again.
    std::lock_guard lock(_listMutex);
    for (const auto& path : paths) _usbPathsOpeningOrClosing.erase(path);
}

// The caller holds _listMutex. A path counts as known while its link is being opened or closed
// too, not just while it is listed.
bool Network::_isKnownUsbPath_(const std::string& path) const {
    return _usbPathsOpeningOrClosing.count(path) != 0 ||
           std::any_of(_usbDevices.begin(), _usbDevices.end(),
                       [&](const UsbDevicePtr& device) { return device->getPath() == path; });
}

// Checking and reserving happen under one lock, so a path goes to one caller; a path listed twice
// is claimed once, as the first insert makes it known.
std::vector<std::string> Network::_claimNewUsbPaths(const std::vector<std::string>& paths) {
    std::lock_guard lock(_listMutex);
    std::vector<std::string> claimed;
    for (const auto& path : paths) {
        if (_isKnownUsbPath_(path)) continue;
        _usbPathsOpeningOrClosing.insert(path);
        claimed.push_back(path);
    }
    return claimed;
}

// Takes a path reserved by _claimNewUsbPaths and lifts the reservation whether or not the opening
// works. Opening runs without _listMutex, so the other users of the lists do not wait for it.
void Network::_openUsbLink(const std::string& path) {
    UsbDevicePtr link;
    std::string node;
    try {
        auto usbDevice = _seams.openUsbDevice ? _seams.openUsbDevice(path)
                                              : std::make_shared<KestrovanixUsbLibrary::UsbDevice>(path);
        // Read now, because the device is moved into the link on the next line.
        node = usbDevice->getNodePath();
        link = UsbDevicePtr::create(_deviceBox, _seams.clock, std::move(usbDevice));
    } catch (const std::exception& e) {
        Log::getLogger()->error("Try add device path = {} error = {}", path, e.what());
    } catch (...) {
        Log::getLogger()->error("Try add device path = {} Unknown error", path);
    }
    std::lock_guard lock(_listMutex);
    // Under the same lock as the push_back below, so the path is not seen as unknown between the
    // two.
    _usbPathsOpeningOrClosing.erase(path);
    // The path is free again, so the next scan that lists it tries once more.
    if (!link) return;
    _setUpBackOff.onLinkOpened(path, node);
    _usbDevices.push_back(std::move(link));
    Log::getLogger()->info("Added device {}", path);
}

// A path absent from paths does not end its link; _hasEnded_ alone decides that. A link that ended
// while its path is still listed is closed and opened anew in this same call.
void Network::updateUsbDeviceList(const std::vector<std::string>& paths) {
    auto ended = _takeEndedUsbDevices();
    for (const auto& device : ended) Log::getLogger()->info("Removed device {}", device->getPath());
    // Closed before the paths are opened again, so that a new link finds its device free.
    _closeUsbLinks(std::move(ended));
    for (const auto& path : _claimNewUsbPaths(paths)) _openUsbLink(path);
}

// An address that is already listed is ignored, even if its link is dead, until the cleanup thread
// removes it. After a failed connect the address stays unlisted, so the next announcement tries
// again.
void Network::onAnnouncement(const std::string& address) {
    {
        std::lock_guard lock(_listMutex);
        const bool known = std::any_of(_tcpDevices.begin(), _tcpDevices.end(),
                                       [&](const TcpLink& link) { return link.address == address; });
        if (known) return;
    }
    try {
        // Connecting may take the whole connect time-out; _listMutex is free meanwhile. Only
        // this thread adds TCP links, so none for this address appears in between.
        auto device = ObjectPtr<TcpPhysicalDevice>::create(_deviceBox, _seams.clock, address,
                                                           Interop::Constants::IpDefaultStreamPort);
        std::lock_guard lock(_listMutex);
        _tcpDevices.push_back({address, std::move(device)});
    } catch (const std::exception& e) {
        Log::getLogger()->error("Cann't add new tcp device {}. Error {}", address, e.what());
    }
}

void Network::_cleanupLoop() {
    for (;;) {
        {
            std::unique_lock lock(_wakeMutex);
            // The predicate is checked under _wakeMutex and absorbs spurious wake-ups: true means
            // a stop request, which is consumed, and false means the period ran out and a pass is
            // due.
            if (_wakeCondition.wait_for(lock, CleanupPeriod, [this] { return _stop.load() != 0; })) {
                _stop.fetch_sub(1);
                return;
            }
        }
        _removeDeadDevices();
    }
}

// USB links are closed explicitly, so a task still holding one does not keep the device; TCP links
// are just released by this list.
void Network::_removeDeadDevices() {
    _closeUsbLinks(_takeEndedUsbDevices());
    std::vector<TcpLink> deadTcp;
    {
        std::lock_guard lock(_listMutex);
        deadTcp = takeEnded(_tcpDevices, [](const TcpLink& link) { return !link.device->isAlive(); });
    }
    // Released here, outside _listMutex.
}

void Network::_stopCleanup() {
    {
        // The request is made under _wakeMutex; otherwise it could fall between the thread's check
        // and its sleep, and the wake-up would be lost for a whole period.
        std::lock_guard lock(_wakeMutex);
        if (_stop.load() < 1) _stop.fetch_add(1);
    }
    _wakeCondition.notify_all();
    // Waits for a pass in progress, so no cleanup touches the lists after this returns.
    if (_cleanupThread.joinable()) _cleanupThread.join();
}

}  // namespace Kestrovanix::DeviceNetwork

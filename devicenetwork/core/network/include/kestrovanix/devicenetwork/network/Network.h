#pragma once
// A network of devices for one device filter: discovery of USB and network trackers, one
// physical device per link, the node registry the links report into, and the INetwork face
// through which clients read nodes and start tasks.
//
// Lock order inside a network: a node's task-start lock, node mutex, owner mutex, then
// _listMutex. _listMutex is held for list scans and changes only; physical devices are built,
// closed and released outside it.

#include <kestrovanix/devicenetwork/IDeviceFilter.h>
#include <kestrovanix/devicenetwork/INetwork.h>
#include <kestrovanix/devicenetwork/LogLevel.h>
#include <kestrovanix/devicenetwork/core/IpDeviceRawFilter.h>
#include <kestrovanix/devicenetwork/link/DeviceBox.h>
#include <kestrovanix/devicenetwork/link/KeepingNodes.h>
#include <kestrovanix/devicenetwork/network/PhysicalDevice.h>
#include <kestrovanix/devicenetwork/network/SetUpBackOff.h>
#include <kestrovanix/devicenetwork/transport/UdpDeviceDiscover.h>
#include <kestrovanix/devicenetwork/transport/UsbDeviceDiscover.h>
#include <kestrovanix/usb/AbstractUsbManager.h>
#include <kestrovanix/usb/UsbDevice.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork {

class Network : public InterfaceContract::Implements<Network, InterfaceContract::InterfacedObject, INetwork> {
public:
    using InterfaceID = InterfaceContract::InterfaceID;

    // Throws std::invalid_argument for a filter without entries; any later failure (an
    // overlap with a live network among them) is logged and gives an empty network.
    static INetwork createNetwork(const IDeviceFilter& filter);

    // Read a filter back through its own interface: index 0, 1, ... until a call (or, for IP
    // entries, a parse) fails.
    static std::vector<UsbDeviceFilter> getUsbFilter(const IDeviceFilter& filter);
    static std::vector<IpDeviceRawFilter> getIpFilter(const IDeviceFilter& filter);

    // Whether two filter entries can admit the same device.
    static bool overlaps(const UsbDeviceFilter& a, const UsbDeviceFilter& b);
    static bool overlaps(const IpDeviceRawFilter& a, const IpDeviceRawFilter& b);

    // Logs the change at Info under the old level, then applies it.
    static void setLogLevel(LogLevel level);

    // What tests replace; each default is the real one.
    struct Seams {
        // Lists the USB devices and reports their hotplug events; the process's manager when null.
        KestrovanixUsbLibrary::AbstractUsbManager* usbManager = nullptr;
        uint64_t usbScanPeriodMs = UsbDeviceDiscover::DefaultPeriodMs;
        // Opens a USB device by its path; UsbDevice(path) when empty.
        std::function<std::shared_ptr<KestrovanixUsbLibrary::UsbDevice>(const std::string&)> openUsbDevice;
        // The set-up bound's clock.
        KeepingNodes::Clock clock = &std::chrono::steady_clock::now;
    };

    explicit Network(IDeviceFilter filter);
    Network(IDeviceFilter filter, Seams seams);
    ~Network() override;

    // INetwork. Task starts and node state answer empty results and log; property reads,
    // parent and out-of-sync queries and property-task starts raise. Interfaces handed out
    // are counted references of the caller's; a receiver handed in is kept by the task for
    // as long as it runs.
    void getUpdateId(uint32_t& id);
    void getCurrentTime(uint64_t& nanoseconds);
    void getDeviceFilter(IDeviceFilter& filter);
    void getNodes(std::vector<NodeHandle>& nodes);
    void nodeGetStatus(NodeHandle handle, NodeStatus& status);
    void nodeGetCurrentOutofsyncTime(NodeHandle handle, float& seconds);
    void nodeIsTaskSupported(NodeHandle handle, const InterfaceID& task, InterfaceContract::LongBool& supported);
    void nodeGetParent(NodeHandle handle, NodeHandle& parent);
    void nodeGetPhysicalPath(NodeHandle handle, std::string& path);
    void nodeStartTask(NodeHandle handle, const InterfaceID& task, const Interop::IDataReceiver& receiver,
                       Interop::IDataReceiver& writer);
    void nodeStartTask2(NodeHandle handle, const InterfaceID& task, ISynchronousConnection& connection);
    void nodeGetStringProperty(NodeHandle handle, std::string_view key, std::string& value);
    void nodeGetBinaryProperty(NodeHandle handle, std::string_view key, std::vector<uint8_t>& value);
    void nodeStartPropertyTask(NodeHandle handle, IPropertyCotask& cotask);

private:
    using UsbDevicePtr = InterfaceContract::ObjectPtr<UsbPhysicalDevice>;
    using TcpDevicePtr = InterfaceContract::ObjectPtr<TcpPhysicalDevice>;
    using DevicePtr = DeviceBox::DevicePtr;
    using OwnerPtr = InterfaceContract::ObjectPtr<InterfaceContract::InterfacedObject>;

    // A TCP link, known by the address text of the announcement that opened it.
    struct TcpLink {
        std::string address;
        TcpDevicePtr device;
    };

    // Discovery callbacks, on the discoverers' threads.
    void onUsbList(std::vector<std::string> paths);
    void onAnnouncement(const std::string& address);
    void updateUsbDeviceList(const std::vector<std::string>& paths);

    // Takes the USB links that have ended out of the list; their paths stay known until
    // _closeUsbLinks has closed their devices.
    std::vector<UsbDevicePtr> _takeEndedUsbDevices();
    // A USB link has ended when it is dead or has held no keeping node for its path's set-up
    // bound (logged). Moves the path's bound on.
    bool _hasEnded_(const UsbPhysicalDevice& device, KeepingNodes::TimePoint now);
    void _closeUsbLinks(std::vector<UsbDevicePtr> links);
    // The paths of the list that no link has and none is opening or closing; known from now on.
    std::vector<std::string> _claimNewUsbPaths(const std::vector<std::string>& paths);
    bool _isKnownUsbPath_(const std::string& path) const;
    // Opens a link on a claimed path, outside _listMutex (a configuration may take seconds).
    void _openUsbLink(const std::string& path);
    void _cleanupLoop();
    void _removeDeadDevices();
    void _stopCleanup();

    // Task-start helpers; the first throws what the lookup throws.
    bool _isBusy(const DevicePtr& device) const;
    OwnerPtr _findLink(const std::string& path);
    Interop::IDataReceiver _startTask(NodeHandle handle, const InterfaceID& task,
                                      const Interop::IDataReceiver& receiver);
    static void _checkKey(std::string_view key);
    std::vector<uint8_t> _readProperty(NodeHandle handle, std::string_view key);

    const Seams _seams;
    IDeviceFilter _deviceFilter;
    std::unique_ptr<UdpDeviceDiscover> _udpDiscover;
    std::unique_ptr<UsbDeviceDiscover> _usbDiscover;
    std::vector<UsbDevicePtr> _usbDevices;
    // Paths that no link of _usbDevices has and that still count as known to every report: one
    // being opened, or one whose ended link has not closed its device yet.
    std::set<std::string> _usbPathsOpeningOrClosing;
    SetUpBackOff _setUpBackOff;
    std::vector<TcpLink> _tcpDevices;
    // Guards _usbDevices, _usbPathsOpeningOrClosing, _setUpBackOff and _tcpDevices; after every node lock.
    mutable std::mutex _listMutex;
    std::thread _cleanupThread;
    std::atomic<int64_t> _stop{0};  // at most 1; changed under _wakeMutex
    std::mutex _wakeMutex;          // a leaf lock
    std::condition_variable _wakeCondition;
    InterfaceContract::ObjectPtr<DeviceBox> _deviceBox;
};

}  // namespace Kestrovanix::DeviceNetwork

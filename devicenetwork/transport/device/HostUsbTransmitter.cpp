/*
 * Carries the link over a USB device with asynchronous transfers. A ring of reads stays submitted
 * and is parsed in order of submission, while writes go out one at a time on their own thread.
 * When the device has a clock endpoint, a third thread sends it the host time and the last
 * measured round trip. Submissions made by the threads check a run flag under a lock that closing
 * also takes. Teardown therefore lowers the flags, closes the device, and then joins the threads.
 */
#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>

#include <kestrovanix/devicenetwork/core/Log.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Kestrovanix::DeviceNetwork {
namespace {

using KestrovanixUsbLibrary::UsbDevice;
using KestrovanixUsbLibrary::UsbEndpoint;

constexpr auto ClockPeriod = std::chrono::milliseconds(50);

// Whether a link of this process had the device's node open before; remembers this one. One
// entry per device path: a device plugged in again comes with another node.
bool linkedBefore(const std::string& path, const std::string& node) {
    static std::mutex mutex;
    static std::map<std::string, std::string> lastNodes;
    std::lock_guard lock(mutex);
    // The exchange stores the new node and yields the old one: for one path, the nodes A, A, B
    // give false, true, false.
    return std::exchange(lastNodes[path], node) == node;
}

template <class Clock>
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

HostUsbTransmitter::HostUsbTransmitter(IDeviceBlender& blender, std::shared_ptr<UsbDevice> device)
    : Transmitter(blender), _device(std::move(device)) {
    // The null test must come first, since _init uses the device. A throw here means the
    // destructor does not run, so the sniffer is connected only after success.
    if (!_device || !_init()) {
        Log::getLogger()->error("Init usb device {} failed in usb transmitter",
                                _device ? _device->getDevicePath() : "");
        throw std::runtime_error("Can't init UsbTransmitter");
    }
    _snifferConnect(getPath());
}

HostUsbTransmitter::~HostUsbTransmitter() {
    stopRunning();
    // The clock flag must be down before the device closes: the clock thread tests it under the
    // write lock, so it cannot submit to a closed device afterwards.
    _stopClock();
    closeTransport();
    _wakeWriter();
    // Joined before the sniffer disconnects, because the read and write loops still report their
    // transfers to it.
    _join();
    try {
        _snifferDisconnect();
    } catch (const std::exception& error) {
        Log::getLogger()->error("Sniffer error {}", error.what());
    }
    dropFailureCallback();
}

bool HostUsbTransmitter::_init() {
    const auto& log = Log::getLogger();
    const std::string path = getPath();
    const auto& interfaces = _device->getInterfaces();
    if (interfaces.size() != 1) {
        log->error("Device {} Wrong interface count = {}; Should be {}", path, interfaces.size(), 1);
        return false;
    }
    const auto& ins = interfaces.front().getInEndpoints();
    const auto& outs = interfaces.front().getOutEndpoints();
    for (const UsbEndpoint& in : ins) log->trace("In Endpoint {}", in.getAddress());
    for (const UsbEndpoint& out : outs) log->trace("Out Endpoint {}", out.getAddress());
    if (ins.empty()) {
        log->error("Device {} Wrong in endpoints count = {}; Should be at least {}", path, 0, 1);
        return false;
    }
    // Only the first in endpoint is read. Of the out endpoints, the data one is required, while a
    // missing clock one merely leaves the clock thread unstarted.
    _inEndpoint = ins.front();
    for (const UsbEndpoint& out : outs) {
        if (out.getAddress() == DataOutAddress) _dataOutEndpoint = out;
        if (out.getAddress() == ClockOutAddress) _clockOutEndpoint = out;
    }
    if (!_dataOutEndpoint) {
        log->error("Device {} No data out endpoint", path);
        return false;
    }
    log->info("Device {} init completed.", path);
    return true;
}

void HostUsbTransmitter::start(FailureCallback onFailureInThread) {
    _storeFailureCallback(std::move(onFailureInThread));
    try {
        // The tracker's stream begins with a zero-length transfer each time it is configured, and
        // the reads drop what comes before one. A tracker still configured from an earlier link
        // sends none: configured again, it begins a stream of its own for this link. One just
        // plugged in is configured by the kernel already, and a second configuration so soon
        // could meet the first one's transfer late.
        if (linkedBefore(getPath(), _device->getNodePath())) _device->resetConfiguration();
        // The ring is filled before the read thread starts, since _receive indexes it modulo its
        // size. Each buffer must keep its place in memory while a transfer is pending, so the
        // buffers are not resized after this.
        _readChain.resize(ReadChainLength);
        for (ReadChainElement& element : _readChain) {
            element.buffer.resize(_inEndpoint->getMaxPacketSize());
            element.pending = _device->readAsync(*_inEndpoint, element.buffer.data(), element.buffer.size());
        }
        _sendBuffer.resize(_dataOutEndpoint->getMaxPacketSize());
        _readRunning = true;
        _writeRunning = true;
        _readThread = std::thread([this] { _readLoop(); });
        _writeThread = std::thread([this] { _writeLoop(_sendBuffer); });
        if (_clockOutEndpoint) {
            _clockRunning = true;
            // Created before _clockStarted is raised: clockBound reads through this pointer as
            // soon as it sees the flag.
            _clockState = std::make_unique<ClockState>();
            _clockStarted = true;
            _clockThread = std::thread(&HostUsbTransmitter::_clockThreadFunction, this);
        }
        Log::getLogger()->info("Device {} wait {} transfers", getPath(), ReadChainLength);
    } catch (const std::exception& error) {
        Log::getLogger()->critical("{}", error.what());
        throw;
    }
}

std::string HostUsbTransmitter::getPath() const {
    try {
        return pathOf(_device);
    } catch (const std::exception& error) {
        Log::getLogger()->error("PhysicalDevice getPath. Error: {}", error.what());
    } catch (...) {
        Log::getLogger()->error("PhysicalDevice getPath. Unknown Error");
    }
    return {};
}

// Empty until the clock has been started, and so for a device without a clock endpoint.
std::optional<float> HostUsbTransmitter::clockBound() const {
    if (!_clockStarted) return std::nullopt;
    return _clockState->bound();
}

void HostUsbTransmitter::closeTransport() {
    if (_inEndpoint) _device->resetEndpoint(*_inEndpoint);
    if (_dataOutEndpoint) _device->resetEndpoint(*_dataOutEndpoint);
    // The threads check their run flag under these locks before they submit anything.
    std::scoped_lock lock(_readMutex, _writeMutex);
    _device->close();
}

void HostUsbTransmitter::_onFailureInThread() {
    Log::getLogger()->debug("onFailureInThread {}", _isResetDone());
    Transmitter::_onFailureInThread();
}

bool HostUsbTransmitter::_receive() {
    // Takes the oldest pending read. With a ring of 3 the order is 0, 1, 2, 0, which keeps the
    // bytes in stream order because each element is submitted again behind the others.
    ReadChainElement& element = _readChain[_readIndex];
    _readIndex = (_readIndex + 1) % _readChain.size();
    uint64_t length = 0;
    try {
        length = element.pending->wait();
    } catch (const std::exception& error) {
        Log::getLogger()->debug("Wait was failed error {}", error.what());
        throw;
    }
    Log::getLogger()->trace("Rx bytes {}", length);
    // The device stream begins with a zero-length transfer; what came before is stale.
    if (length == 0) _synchronised = true;
    if (_synchronised) {
        _snifferReceive(element.buffer.data(), length);
        _parse(element.buffer.data(), length);
    }
    // The buffer is handed back only after parsing, as the next transfer overwrites it. Once the
    // run flag is down nothing is submitted and false is returned.
    std::lock_guard lock(_readMutex);
    if (!_readRunning) return false;
    element.pending = _device->readAsync(*_inEndpoint, element.buffer.data(), element.buffer.size());
    return true;
}

void HostUsbTransmitter::_beginWrites() {
    // A length of 0 still submits a transfer, so this puts an empty one ahead of the data.
    _send(_sendBuffer.data(), 0);
}

void HostUsbTransmitter::_send(const uint8_t* data, size_t length) {
    std::shared_ptr<KestrovanixUsbLibrary::IAsyncResult> result;
    {
        std::lock_guard lock(_writeMutex);
        // After the stop the data is dropped silently, not reported as a failure.
        if (!_writeRunning) return;
        result = _device->writeAsync(*_dataOutEndpoint, data, length);
    }
    // Waited for outside the lock: a device that stops reading must not hold up closing.
    const uint64_t written = result->wait();
    _snifferTransmit(data, length);
    Log::getLogger()->trace("UsbTransmitter::send {} bytes. Actual {}", length, written);
    if (written != length) throw std::runtime_error("Can't send data over usb");
}

void HostUsbTransmitter::_clockThreadFunction() {
    uint32_t roundTripNs = 0;
    int64_t previousHostTimeNs = 0;
    try {
        do {
            if (roundTripNs != 0)
                Log::getLogger()->trace("Set time {} loopback time {}", previousHostTimeNs, roundTripNs);
            std::shared_ptr<KestrovanixUsbLibrary::IAsyncResult> result;
            ClockState::Message message;
            int64_t beforeNs = 0;
            {
                std::lock_guard lock(_writeMutex);
                if (!_clockRunning) break;
                // Both times are taken inside the lock, so waiting for it neither ages the host
                // time nor lengthens the round trip. The steady clock measures the trip, as the
                // system clock may be set meanwhile.
                previousHostTimeNs = nowNs<std::chrono::system_clock>();
                message = ClockState::encode(roundTripNs, previousHostTimeNs);
                beforeNs = nowNs<std::chrono::steady_clock>();
                result = _device->writeAsync(*_clockOutEndpoint, message.data(), message.size());
            }
            result->wait();
            // The result travels in the next message, so the first one carries 0. A trip rejected
            // by update also gives 0.
            roundTripNs = _clockState->update(beforeNs, nowNs<std::chrono::steady_clock>());
        } while (_clockPause());
    } catch (const std::exception&) {
        // The data traffic goes on without clock messages; the bound keeps its last value.
    }
    _clockRunning = false;
}

bool HostUsbTransmitter::_clockPause() {
    std::unique_lock lock(_clockMutex);
    // True after a full 50 ms, which sends another message; false as soon as the flag is down,
    // which ends the loop without sitting out the period.
    return !_clockWake.wait_for(lock, ClockPeriod, [this] { return !_clockRunning; });
}

void HostUsbTransmitter::_stopClock() {
    {
        // Changed under the mutex so that the clock thread cannot miss the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(_clockMutex);
        _clockRunning = false;
    }
    _clockWake.notify_all();
}

void HostUsbTransmitter::_join() {
    for (std::thread* thread : {&_readThread, &_writeThread, &_clockThread}) {
        // A thread that was not started is not joinable and is skipped, as the clock thread is
        // without its endpoint.
        if (thread->joinable()) thread->join();
    }
}

}  // namespace Kestrovanix::DeviceNetwork

#include <kestrovanix/devicenetwork/transport/HostUsbTransmitter.h>

#include <kestrovanix/devicenetwork/core/Log.h>

#include <chrono>
#include <stdexcept>

namespace Kestrovanix::DeviceNetwork {
namespace {

using KestrovanixUsbLibrary::UsbDevice;
using KestrovanixUsbLibrary::UsbEndpoint;

constexpr auto ClockPeriod = std::chrono::milliseconds(50);

template <class Clock>
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

HostUsbTransmitter::HostUsbTransmitter(IDeviceBlender& blender, std::shared_ptr<UsbDevice> device)
    : Transmitter(blender), device_(std::move(device)) {
    if (!device_ || !init_()) {
        Log::getLogger()->error("Init usb device {} failed in usb transmitter",
                                device_ ? device_->getDevicePath() : "");
        throw std::runtime_error("Can't init UsbTransmitter");
    }
    snifferConnect_(getPath());
}

HostUsbTransmitter::~HostUsbTransmitter() {
    stopRunning();
    stopClock_();
    closeTransport();
    dataPending_.signal();
    join_();
    try {
        snifferDisconnect_();
    } catch (const std::exception& error) {
        Log::getLogger()->error("Sniffer error {}", error.what());
    }
    dropFailureCallback();
}

bool HostUsbTransmitter::init_() {
    const auto& log = Log::getLogger();
    const std::string path = getPath();
    const auto& interfaces = device_->getInterfaces();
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
    inEndpoint_ = ins.front();
    for (const UsbEndpoint& out : outs) {
        if (out.getAddress() == DataOutAddress) dataOutEndpoint_ = out;
        if (out.getAddress() == ClockOutAddress) clockOutEndpoint_ = out;
    }
    if (!dataOutEndpoint_) {
        log->error("Device {} No data out endpoint", path);
        return false;
    }
    log->info("Device {} init completed.", path);
    return true;
}

void HostUsbTransmitter::start(FailureCallback onFailureInThread) {
    storeFailureCallback_(std::move(onFailureInThread));
    try {
        readChain_.resize(ReadChainLength);
        for (ReadChainElement& element : readChain_) {
            element.buffer.resize(inEndpoint_->getMaxPacketSize());
            element.pending = device_->readAsync(*inEndpoint_, element.buffer.data(), element.buffer.size());
        }
        readRunning_ = true;
        writeRunning_ = true;
        readThread_ = std::thread(&HostUsbTransmitter::readThreadFunction_, this);
        writeThread_ = std::thread(&HostUsbTransmitter::writeThreadFunction_, this);
        if (clockOutEndpoint_) {
            clockRunning_ = true;
            clockState_ = std::make_unique<ClockState>();
            clockStarted_ = true;
            clockThread_ = std::thread(&HostUsbTransmitter::clockThreadFunction_, this);
        }
        Log::getLogger()->info("Device {} wait {} transfers", getPath(), ReadChainLength);
    } catch (const std::exception& error) {
        Log::getLogger()->critical("{}", error.what());
        throw;
    }
}

std::string HostUsbTransmitter::getPath() const {
    try {
        return pathOf(device_);
    } catch (const std::exception& error) {
        Log::getLogger()->error("PhysicalDevice getPath. Error: {}", error.what());
    } catch (...) {
        Log::getLogger()->error("PhysicalDevice getPath. Unknown Error");
    }
    return {};
}

void HostUsbTransmitter::onDataUpdate() {
    dataPending_.signal();
}

std::optional<float> HostUsbTransmitter::clockBound() const {
    if (!clockStarted_) return std::nullopt;
    return clockState_->bound();
}

void HostUsbTransmitter::closeTransport() {
    if (inEndpoint_) device_->resetEndpoint(*inEndpoint_);
    if (dataOutEndpoint_) device_->resetEndpoint(*dataOutEndpoint_);
    // The threads check their run flag under these locks before they submit anything.
    std::scoped_lock lock(readMutex_, writeMutex_);
    device_->close();
}

void HostUsbTransmitter::onFailureInThread_() {
    Log::getLogger()->debug("onFailureInThread {}", isResetDone_());
    Transmitter::onFailureInThread_();
}

void HostUsbTransmitter::readThreadFunction_() {
    bool synchronised = false;
    try {
        for (size_t index = 0; readRunning_; index = (index + 1) % readChain_.size()) {
            if (!receive_(readChain_[index], synchronised)) break;
        }
    } catch (const std::exception& error) {
        logReadFailure_(error.what());
        readRunning_ = false;
        onFailureInThread_();
    }
    onFailureInThread_();
}

bool HostUsbTransmitter::receive_(ReadChainElement& element, bool& synchronised) {
    uint64_t length = 0;
    try {
        length = element.pending->wait();
    } catch (const std::exception& error) {
        Log::getLogger()->debug("Wait was failed error {}", error.what());
        throw;
    }
    Log::getLogger()->trace("Rx bytes {}", length);
    // The device stream begins with a zero-length transfer; what came before is stale.
    if (length == 0) synchronised = true;
    if (synchronised) {
        snifferReceive_(element.buffer.data(), length);
        parse_(element.buffer.data(), length);
    }
    std::lock_guard lock(readMutex_);
    if (!readRunning_) return false;
    element.pending = device_->readAsync(*inEndpoint_, element.buffer.data(), element.buffer.size());
    return true;
}

void HostUsbTransmitter::writeThreadFunction_() {
    try {
        std::vector<uint8_t> packet(dataOutEndpoint_->getMaxPacketSize());
        send_(packet.data(), 0);
        while (writeRunning_) {
            dataPending_.wait();
            for (size_t length = takeData_(packet.data(), packet.size()); length > 0 && writeRunning_;
                 length = takeData_(packet.data(), packet.size())) {
                send_(packet.data(), length);
            }
        }
    } catch (const std::exception& error) {
        logWriteFailure_(error.what());
        writeRunning_ = false;
        onFailureInThread_();
    }
}

void HostUsbTransmitter::send_(const uint8_t* data, size_t length) {
    std::shared_ptr<KestrovanixUsbLibrary::IAsyncResult> result;
    {
        std::lock_guard lock(writeMutex_);
        if (!writeRunning_) return;
        result = device_->writeAsync(*dataOutEndpoint_, data, length);
    }
    // Waited for outside the lock: a device that stops reading must not hold up closing.
    const uint64_t written = result->wait();
    snifferTransmit_(data, length);
    Log::getLogger()->trace("UsbTransmitter::send {} bytes. Actual {}", length, written);
    if (written != length) throw std::runtime_error("Can't send data over usb");
}

void HostUsbTransmitter::clockThreadFunction_() {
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
                std::lock_guard lock(writeMutex_);
                if (!clockRunning_) break;
                previousHostTimeNs = nowNs<std::chrono::system_clock>();
                message = ClockState::encode(roundTripNs, previousHostTimeNs);
                beforeNs = nowNs<std::chrono::steady_clock>();
                result = device_->writeAsync(*clockOutEndpoint_, message.data(), message.size());
            }
            result->wait();
            roundTripNs = clockState_->update(beforeNs, nowNs<std::chrono::steady_clock>());
        } while (clockPause_());
    } catch (const std::exception&) {
        // The data traffic goes on without clock messages; the bound keeps its last value.
    }
    clockRunning_ = false;
}

bool HostUsbTransmitter::clockPause_() {
    std::unique_lock lock(clockMutex_);
    return !clockWake_.wait_for(lock, ClockPeriod, [this] { return !clockRunning_; });
}

void HostUsbTransmitter::stopClock_() {
    {
        std::lock_guard lock(clockMutex_);
        clockRunning_ = false;
    }
    clockWake_.notify_all();
}

void HostUsbTransmitter::join_() {
    for (std::thread* thread : {&readThread_, &writeThread_, &clockThread_}) {
        if (thread->joinable()) thread->join();
    }
}

}  // namespace Kestrovanix::DeviceNetwork

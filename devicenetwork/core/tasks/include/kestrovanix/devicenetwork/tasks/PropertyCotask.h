#pragma once
// The host-side client of a node's property task. Requests queue up and run one at a time on
// the client's worker, which sends each request's messages and waits for the device's
// answers; the answers arrive on the link's read thread and wait in small queues.
//
// Domain 0 (the user): IPropertyCotask, IInternalPropertyCotask. Domain 1 (the network):
// IDeviceToHost, held by the interop that the task delivers to.

#include <kestrovanix/contract/Future.h>
#include <kestrovanix/contract/Runtime.h>
#include <kestrovanix/devicenetwork/Cotask.h>
#include <kestrovanix/devicenetwork/IPropertyCotask.h>
#include <kestrovanix/devicenetwork/Interop.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/PropertyProtocol.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

class Cotask final
    : public Client::Cotask,
      public InterfaceContract::Implements<Cotask, InterfaceContract::LifeTimeController<0>, IPropertyCotask,
                                           IInternalPropertyCotask>,
      public InterfaceContract::Implements<Cotask, InterfaceContract::LifeTimeController<1>, IDeviceToHost> {
public:
    using DevicePtr = InterfaceContract::ObjectPtr<VirtualDevice>;

    class Request;
    static constexpr uint64_t MaxWorkItems = 1000;
    // How long the worker waits for one answer before it gives the device up.
    static constexpr std::chrono::milliseconds DefaultAnswerTimeout{10000};

    // device: the node whose properties cache a successful write or delete updates (may be
    // empty). No worker runs until getConnection.
    explicit Cotask(DevicePtr device, std::chrono::milliseconds answerTimeout = DefaultAnswerTimeout);
    ~Cotask() override;

    // The connection to hand to the task launch; starts the worker. Once per client.
    Interop::IConnection getConnection();

    // Queues a request; "WorkQueue overflow" when 1000 wait. After the task's end the
    // request is cancelled at once.
    void addWorkItem(std::shared_ptr<Request> request);
    // std::invalid_argument for an empty key, a key with a zero byte, a key over 32 bytes.
    static void validateKey(std::string_view key);

    IFutureString getPropertyKeyDeferred(uint32_t index);
    IFutureArrayOfByte getBinaryPropertyDeferred(const std::string& key);
    IFuture setStringPropertyDeferred(const std::string& key, const std::string& value);
    IFuture setBinaryPropertyDeferred(const std::string& key, const std::vector<uint8_t>& value);

    // IPropertyCotask, IInternalPropertyCotask.
    void getPropertyKey(uint32_t index, std::string& key);
    void getStringProperty(std::string_view key, std::string& value);
    void setStringProperty(std::string_view key, std::string_view value);
    void getBinaryProperty(std::string_view key, std::vector<uint8_t>& value);
    void setBinaryProperty(std::string_view key, std::span<const uint8_t> value);
    void deleteProperty(std::string_view key);
    void getPropertyKeyDeferred(uint32_t index, IFutureString& out);
    void getStringPropertyDeferred(std::string_view key, IFutureString& out);
    void setStringPropertyDeferred(std::string_view key, std::string_view value, IFuture& out);
    void getBinaryPropertyDeferred(std::string_view key, IFutureArrayOfByte& out);
    void setBinaryPropertyDeferred(std::string_view key, std::span<const uint8_t> value, IFuture& out);
    void deletePropertyDeferred(std::string_view key, IFuture& out);
    void allowAccessToSystemProperties();

    // IDeviceToHost, on the link's read thread; never waits. An answer that finds its queue
    // full is dropped and ends the client.
    void status(Status status);
    void header(const Header& header);
    void data(const DataPart& part);
    void key(const Key& key);

    // For the requests, on the worker.
    IHostToDevice stream() const { return _hostToDevice.getWriteStream(); }
    bool taskEnded() const { return _taskEnded.load(); }
    // Empties the answer queues: nothing left over from an earlier request answers this one.
    void drainAnswers();
    // Each takes the next answer; a silent device ends the client ("No response from device").
    Status takeStatus();
    Header takeHeader();
    DataPart takePart();
    Key takeKey();
    // Throws "Request to device is failed" for a refusal or when the task has ended.
    void checkStatus();
    const DevicePtr& device() const { return _device; }

private:
    void userFinalize() override;
    void kdnFinalize() override;
    void _workerLoop();
    template <class T>
    T _take(Threading::Queue<T>& queue);

    template <class R, class... A>
    std::shared_ptr<R> _queue(A&&... args);

    Client::SafeStream<IHostToDevice> _hostToDevice;
    DevicePtr _device;
    const std::chrono::milliseconds _answerTimeout;
    Threading::Queue<Status> _statusQueue{1};
    Threading::Queue<Header> _headerQueue{1};
    Threading::Queue<DataPart> _dataQueue{~uint64_t{0}};
    Threading::Queue<Key> _keyQueue{1};
    std::atomic<bool> _taskEnded{false};
    std::atomic<bool> _workerRunning{false};
    Threading::Queue<std::shared_ptr<Request>> _workQueue{MaxWorkItems};
    std::thread _worker;
};

// One queued operation; owned by shared_ptr while queued and running.
class Cotask::Request {
public:
    virtual ~Request() = default;
    virtual void run(Cotask& client) = 0;
    // Fails the request's future with "Task finished".
    virtual void cancel() = 0;
};

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

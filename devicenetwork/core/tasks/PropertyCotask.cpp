/*
 * Runs property requests one at a time against the device and offers each in a blocking and a
 * deferred form. Callers put a request in _workQueue and keep its future; the worker thread takes
 * it, sends through _hostToDevice and waits for the answers, which status, header, data and key
 * put in four queues. Answers carry no request number and match by order only, so a missing or
 * refused one sets _taskEnded and ends the client. getConnection must come first, as it starts the
 * worker.
 */
#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>
#include <kestrovanix/devicenetwork/tasks/HostDeviceInterop.h>
#include <kestrovanix/devicenetwork/tasks/PropertyRequests.h>

#include <stdexcept>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

using InterfaceContract::LifeTimeController;
using InterfaceContract::ObjectPtr;

Cotask::Cotask(DevicePtr device, std::chrono::milliseconds answerTimeout)
    : _device(std::move(device)), _answerTimeout(answerTimeout) {}

Cotask::~Cotask() = default;

// Call once per client: assigning a new thread to a _worker that is still joinable would terminate
// the program.
Interop::IConnection Cotask::getConnection() {
    auto deviceToHost = LifeTimeController<1>::queryInterface<IDeviceToHost>();
    const auto interop = ObjectPtr<HostDeviceInterop>::create(std::move(deviceToHost));
    // The client writes through domain 1 of the interop, so letting go of _hostToDevice is what
    // lets the interop release the task's write path.
    _hostToDevice.assignInternal(static_cast<LifeTimeController<1>*>(interop.get())->queryInterface<IHostToDevice>());
    auto connection = interop.as<Interop::IConnection>();
    // Set before the thread starts, or the loop could see false and leave at once.
    _workerRunning.store(true);
    _worker = std::thread([this] { _workerLoop(); });
    return connection;
}

void Cotask::_workerLoop() {
    while (_workerRunning.load()) {
        std::shared_ptr<Request> request = _workQueue.receive();
        // A null request only wakes the loop, so that it looks at _workerRunning again.
        if (!request) continue;
        try {
            request->run(*this);
        } catch (...) {
            // Cancelled so that a caller who waits on the future is not left there, and the worker
            // goes on with the next request.
            request->cancel();
        }
    }
}

// Once the task has ended, a request is cancelled here and not queued; its caller learns of it
// from the future. A queue that refuses the request makes the call itself throw.
void Cotask::addWorkItem(std::shared_ptr<Request> request) {
    if (_taskEnded.load()) {
        request->cancel();
        return;
    }
    if (!_workQueue.send(std::move(request))) throw std::runtime_error("WorkQueue overflow");
}

// Accepts 1 to KeySize bytes without a null byte; a key of exactly KeySize bytes still passes. The
// request bodies call it on the worker, before anything is sent.
void Cotask::validateKey(std::string_view key) {
    if (key.empty()) throw std::invalid_argument("Empty key is not valid");
    if (key.find('\0') != std::string_view::npos)
        throw std::invalid_argument("Key should not contains terminated null");
    if (key.size() > Constants::KeySize) throw std::invalid_argument("Key length is not valid");
}

namespace {

// Waits for a request's outcome. A failure is thrown again as a new exception of the same
// kind, made while the future is still held: the stored one may be freed on the worker.
template <class Request, class... Out>
void await(const std::shared_ptr<Request>& request, Out&... out) {
    try {
        if constexpr (sizeof...(Out) == 0) {
            request->future->wait();
        } else {
            request->future->get(out...);
        }
    } catch (const InterfaceContract::Exception& e) {
        throw InterfaceContract::Exception(e.code(), e.message());
    } catch (const std::invalid_argument& e) {
        // Caught ahead of std::exception, its base, or the caller would see a plain runtime_error
        // for a bad key.
        throw std::invalid_argument(e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

// The queue and the caller share the request, so its future can be taken even if the worker has
// already run it.
template <class R, class... A>
std::shared_ptr<R> Cotask::_queue(A&&... args) {
    auto request = std::make_shared<R>(std::forward<A>(args)...);
    addWorkItem(request);
    return request;
}

IFutureString Cotask::getPropertyKeyDeferred(uint32_t index) {
    return _queue<GetPropertyKeyRequest>(index)->future.as<IFutureString>();
}

IFutureArrayOfByte Cotask::getBinaryPropertyDeferred(const std::string& key) {
    return _queue<GetPropertyRequest<BytesFuture>>(key)->future.as<IFutureArrayOfByte>();
}

IFuture Cotask::setStringPropertyDeferred(const std::string& key, const std::string& value) {
    return setBinaryPropertyDeferred(key, std::vector<uint8_t>(value.begin(), value.end()));
}

IFuture Cotask::setBinaryPropertyDeferred(const std::string& key, const std::vector<uint8_t>& value) {
    return _queue<SetPropertyRequest>(key, value)->future.as<IFuture>();
}

// Blocks until the worker has run the request. Called on the worker thread itself, it would wait
// for a request that only this thread can run.
void Cotask::getPropertyKey(uint32_t index, std::string& key) {
    await(_queue<GetPropertyKeyRequest>(index), key);
}

void Cotask::getStringProperty(std::string_view key, std::string& value) {
    await(_queue<GetPropertyRequest<StringFuture>>(std::string(key)), value);
}

void Cotask::setStringProperty(std::string_view key, std::string_view value) {
    await(_queue<SetPropertyRequest>(std::string(key), std::vector<uint8_t>(value.begin(), value.end())));
}

void Cotask::getBinaryProperty(std::string_view key, std::vector<uint8_t>& value) {
    await(_queue<GetPropertyRequest<BytesFuture>>(std::string(key)), value);
}

void Cotask::setBinaryProperty(std::string_view key, std::span<const uint8_t> value) {
    await(_queue<SetPropertyRequest>(std::string(key), std::vector<uint8_t>(value.begin(), value.end())));
}

void Cotask::deleteProperty(std::string_view key) {
    await(_queue<DeletePropertyRequest>(std::string(key)));
}

void Cotask::getPropertyKeyDeferred(uint32_t index, IFutureString& out) {
    out = getPropertyKeyDeferred(index);
}

void Cotask::getStringPropertyDeferred(std::string_view key, IFutureString& out) {
    out = _queue<GetPropertyRequest<StringFuture>>(std::string(key))->future.as<IFutureString>();
}

void Cotask::setStringPropertyDeferred(std::string_view key, std::string_view value, IFuture& out) {
    out = setStringPropertyDeferred(std::string(key), std::string(value));
}

void Cotask::getBinaryPropertyDeferred(std::string_view key, IFutureArrayOfByte& out) {
    out = getBinaryPropertyDeferred(std::string(key));
}

void Cotask::setBinaryPropertyDeferred(std::string_view key, std::span<const uint8_t> value, IFuture& out) {
    out = setBinaryPropertyDeferred(std::string(key), std::vector<uint8_t>(value.begin(), value.end()));
}

void Cotask::deletePropertyDeferred(std::string_view key, IFuture& out) {
    out = _queue<DeletePropertyRequest>(std::string(key))->future.as<IFuture>();
}

// Sent at once on the caller's thread, past the queue, and no answer is awaited.
void Cotask::allowAccessToSystemProperties() {
    stream().setAccessLevel(Property::AccessLevel::System);
}

// Like the other three answer handlers, only queues and returns. An answer that the queue refuses
// would shift the later ones to the wrong request, so the client ends.
void Cotask::status(Status status) {
    if (!_statusQueue.send(status)) _taskEnded.store(true);
}

void Cotask::header(const Header& header) {
    if (!_headerQueue.send(header)) _taskEnded.store(true);
}

void Cotask::data(const DataPart& part) {
    if (!_dataQueue.send(part)) _taskEnded.store(true);
}

void Cotask::key(const Key& key) {
    if (!_keyQueue.send(key)) _taskEnded.store(true);
}

void Cotask::drainAnswers() {
    _statusQueue.clear();
    _headerQueue.clear();
    _dataQueue.clear();
    _keyQueue.clear();
}

template <class T>
T Cotask::_take(Threading::Queue<T>& queue) {
    if (auto answer = queue.receiveFor(_answerTimeout)) return std::move(*answer);
    // Answers match requests by order only: a late answer would be taken for the next
    // request, so the client ends here.
    Log::getLogger()->error("No response from device in {} ms; the property client ends", _answerTimeout.count());
    _taskEnded.store(true);
    _hostToDevice.reset();
    throw RequestFailure("No response from device");
}

Status Cotask::takeStatus() {
    return _take(_statusQueue);
}
Header Cotask::takeHeader() {
    return _take(_headerQueue);
}
DataPart Cotask::takePart() {
    return _take(_dataQueue);
}
Key Cotask::takeKey() {
    return _take(_keyQueue);
}

void Cotask::checkStatus() {
    const Status status = takeStatus();
    // kdnFinalize wakes the worker with a status of 0, which alone would pass for success;
    // _taskEnded tells the two apart.
    if (status != 0 || _taskEnded.load()) throw RequestFailure("Request to device is failed");
}

// Ends the client from the task's side. _taskEnded is set before the blank answers go out: they
// wake a worker that waits on any of the four queues, and it must then find the flag set.
void Cotask::kdnFinalize() {
    _taskEnded.store(true);
    _statusQueue.send(Status{0});
    _headerQueue.send(Header{});
    _dataQueue.send(DataPart{});
    _keyQueue.send(Key{});
    _hostToDevice.reset();
}

// Ends the client from the user's side. The flag goes down before the null request wakes the
// worker, and the join lets a running request end first. Only then are the remaining requests
// cancelled and the stream dropped, as the worker uses both.
void Cotask::userFinalize() {
    _workerRunning.store(false);
    _workQueue.send(nullptr);
    if (_worker.joinable()) _worker.join();
    while (auto request = _workQueue.tryReceive()) {
        // The null sent above is still queued if the worker was busy and left its loop on the
        // flag.
        if (*request) (*request)->cancel();
    }
    _hostToDevice.reset();
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

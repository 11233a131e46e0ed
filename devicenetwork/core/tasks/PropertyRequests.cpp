/*
 * Carries out the single property requests on the client's worker thread. Each body sends its
 * first message through begin, takes the answers in the order the device gives them, and sets the
 * future last. After each wait it checks whether the task has ended, because the client is then
 * woken with blank answers that look valid.
 */
#include <kestrovanix/devicenetwork/tasks/PropertyRequests.h>

#include <kestrovanix/devicenetwork/core/Log.h>
#include <kestrovanix/devicenetwork/link/VirtualDevice.h>

#include <algorithm>

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

namespace {

void failIfEnded(const Cotask& client, const char* message) {
    if (client.taskEnded()) throw RequestFailure(message);
}

// The first message of a request, after the answers of earlier requests are gone.
template <class Send>
void begin(Cotask& client, Send send) {
    // Drained before the send, or the answer to this request could be thrown away too. The drain
    // may also remove the blank answers of an ending task, hence the check after the send.
    client.drainAnswers();
    send(client.stream());
    failIfEnded(client, "Task was already finished");
}

}  // namespace

void GetPropertyKeyRequest::body(Cotask& client) {
    Log::getLogger()->trace("Begin Get property key at [{}]", index);
    begin(client, [&](const IHostToDevice& stream) { stream.readKeyRequest(index); });
    const Key key = client.takeKey();
    // Without this check, the blank key of an ended task would read as the empty key that marks
    // the end of the list.
    failIfEnded(client, "Error by loading key");
    future->setValue(key.text());
    Log::getLogger()->trace("End Get property key. [{}]", index);
}

template <class F>
void GetPropertyRequest<F>::body(Cotask& client) {
    Log::getLogger()->trace("Begin Get property {}", key);
    Cotask::validateKey(key);
    begin(client, [&](const IHostToDevice& stream) { stream.readRequest(Key::from(key)); });
    const Header header = client.takeHeader();
    failIfEnded(client, "Error by loading property");
    Log::getLogger()->trace("Get property receive header. key = {}; size = {}", header.key.text(), header.size);
    typename F::Value value;
    value.reserve(header.size);
    for (uint32_t received = 0; received < header.size;) {
        const DataPart part = client.takePart();
        failIfEnded(client, "Error by loading property");
        // Parts have a fixed length, so only the last is cut. If PartSize were 16, a size of 40
        // would take 16, 16 and 8 bytes; size 0 takes no part at all.
        const uint32_t count = std::min<uint32_t>(header.size - received, Constants::PartSize);
        value.insert(value.end(), part.begin(), part.begin() + count);
        received += count;
        Log::getLogger()->trace("Get property receive part. actualSize = {}", received);
    }
    this->future->setValue(value);
    Log::getLogger()->trace("Get property receive success.");
}

// The template body is visible only here, so both forms that the client uses are instantiated here
// for the linker.
template class GetPropertyRequest<StringFuture>;
template class GetPropertyRequest<BytesFuture>;

void SetPropertyRequest::body(Cotask& client) {
    Cotask::validateKey(key);
    Header header{Key::from(key), static_cast<uint32_t>(value.size())};
    begin(client, [&](const IHostToDevice& stream) { stream.header(header); });
    // The device confirms the header and then each part before the next goes out. An empty value
    // ends after the header.
    client.checkStatus();
    for (size_t offset = 0; offset < value.size(); offset += Constants::PartSize) {
        // Zeroed, because the whole part is sent even when the value fills only its start.
        DataPart part{};
        const size_t count = std::min(Constants::PartSize, value.size() - offset);
        std::copy_n(value.begin() + static_cast<ptrdiff_t>(offset), count, part.begin());
        client.stream().data(part);
        client.checkStatus();
    }
    // Stored only after the last part is confirmed, and before the future is set, so a caller that
    // wakes finds the cache up to date.
    if (client.device()) client.device()->storeProperty(key, value);
    future->setValue();
}

void DeletePropertyRequest::body(Cotask& client) {
    Cotask::validateKey(key);
    begin(client, [&](const IHostToDevice& stream) { stream.deleteRequest(Key::from(key)); });
    client.checkStatus();
    // The cache follows the device: a deleted key must not be read back from it.
    if (client.device()) client.device()->eraseProperty(key);
    future->setValue();
}

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

// The property client against a scripted task: the test plays the task's write path and
// answers as the device would, through the client's own connection.
#include <kestrovanix/devicenetwork/tasks/PropertyCotask.h>
#include <kestrovanix/testsupport/Failure.h>
#include <kestrovanix/testsupport/Threads.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace Kestrovanix::DeviceNetwork::Test {
namespace {

using namespace std::chrono_literals;
using InterfaceContract::Exception;
using InterfaceContract::ObjectPtr;
using KxTest::failureOf;
using Tasks::Default::PropertyManager::Cotask;

// Checks the property client packet by packet, with the test in the place of both the task and the
// device. A request reaches ScriptedTask, which logs it and runs the script; the script calls
// answer(), which feeds a device packet back through connection. Such an answer arrives while the
// client is still inside the call that sent the request. The script must be set before the request
// it answers, and connect() must come first unless a test wants its requests to stay queued.
struct Sent {
    uint8_t id;
    std::vector<uint8_t> payload;
};

// The task's write path: records each host packet and lets the script answer it.
class ScriptedTask
    : public InterfaceContract::Implements<ScriptedTask, InterfaceContract::InterfacedObject, Interop::IDataReceiver> {
public:
    using Script = std::function<void(const Sent&)>;

    void packet(const Interop::Packet& packet) {
        // The payload is copied because the tests read the log after this call has returned.
        Sent sent{packet.id, std::vector<uint8_t>(packet.data, packet.data + packet.size)};
        Script script;
        {
            std::lock_guard lock(mutex);
            log.push_back(sent);
            script = this->script;
        }
        // Runs on a copy and outside the lock. The script answers from within this call, and if
        // that answer led to another packet on the same thread, packet() would lock the mutex a
        // second time.
        if (script) script(sent);
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex);
        return log;
    }

    std::mutex mutex;
    std::vector<Sent> log;
    Script script;
};

constexpr uint8_t Status = 0, Header = 1, Data = 2, Key = 3;                          // device to host
// The ids overlap between the directions: 1 is Header from the device but ReadKey from the host,
// so an id has meaning only together with its direction.
constexpr uint8_t ReadKey = 1, Read = 2, WriteHeader = 3, WriteData = 4, Delete = 5;  // host to device

class PropertyClientTest : public ::testing::Test {
protected:
    void connect(std::chrono::milliseconds timeout = 5s) {
        // The device pointer is empty, so no node and no cache of a node take part.
        cotask = ObjectPtr<Cotask>::create(Cotask::DevicePtr(), timeout);
        client = cotask.as<IInternalPropertyCotask>();
        connection = cotask->getConnection();
        // From here on requests are carried out; without a data receiver they only collect in the
        // queue.
        connection.setDataReceiver(task.as<Interop::IDataReceiver>());
    }
    // A device answer on the read thread's path.
    void answer(uint8_t id, std::vector<uint8_t> payload) {
        connection.packet(Interop::Packet{id, payload.data(), static_cast<uint32_t>(payload.size())});
    }
    static std::vector<uint8_t> header(const std::string& key, uint32_t size) {
        // The key takes a zero-filled field of 32 bytes, and the size follows in 4 bytes, lowest
        // first: 300 is 0x12C and gives 2C 01 00 00. A key longer than 32 bytes would run into the
        // size.
        std::vector<uint8_t> bytes(36, 0);
        std::copy(key.begin(), key.end(), bytes.begin());
        for (int k = 0; k < 4; ++k) bytes[32 + k] = static_cast<uint8_t>(size >> (8 * k));
        return bytes;
    }
    static std::vector<uint8_t> keyField(const std::string& key) {
        std::vector<uint8_t> bytes(32, 0);
        std::copy(key.begin(), key.end(), bytes.begin());
        return bytes;
    }
    static std::vector<uint8_t> part(const std::string& text) {
        // A part is 128 bytes long whatever it carries, so the receiver learns the true length
        // from the size in the header. text must not be longer than 128 bytes.
        std::vector<uint8_t> bytes(128, 0);
        std::copy(text.begin(), text.end(), bytes.begin());
        return bytes;
    }
    void acceptEverything() {
        task->script = [this](const Sent& s) {
            // Reads get no answer from this script and would run into the client's timeout.
            if (s.id == WriteHeader || s.id == WriteData || s.id == Delete) answer(Status, {0});
        };
    }

    ObjectPtr<ScriptedTask> task = ObjectPtr<ScriptedTask>::create();
    ObjectPtr<Cotask> cotask;
    IInternalPropertyCotask client;
    Interop::IConnection connection;
};

TEST_F(PropertyClientTest, WriteSplitsTheValueIntoZeroFilledParts) {
    connect();
    acceptEverything();
    struct Case {
        size_t size;
        std::vector<size_t> valueBytesPerPart;
    };
    // A value of 129 bytes needs two parts, the second with 1 value byte and 127 zeros. An empty
    // value sends the header alone.
    for (const Case& c : {Case{0, {}}, Case{128, {128}}, Case{129, {128, 1}}, Case{300, {128, 128, 44}}}) {
        SCOPED_TRACE(c.size);
        task->log.clear();
        std::vector<uint8_t> value(c.size);
        // Counting from 1 makes the value bytes at the start of a part differ from the zero fill.
        // In the 300-byte case the byte wraps to 0 at k = 255.
        for (size_t k = 0; k < value.size(); ++k) value[k] = static_cast<uint8_t>(k + 1);
        client.setBinaryProperty("usr/Camera/Exposure", value);
        const auto sent = task->sent();
        ASSERT_EQ(sent.size(), 1 + c.valueBytesPerPart.size());
        EXPECT_EQ(sent[0].id, WriteHeader);
        EXPECT_EQ(sent[0].payload, header("usr/Camera/Exposure", static_cast<uint32_t>(c.size)));
        for (size_t p = 0; p < c.valueBytesPerPart.size(); ++p) {
            const auto& payload = sent[1 + p].payload;
            EXPECT_EQ(sent[1 + p].id, WriteData);
            ASSERT_EQ(payload.size(), 128u);
            const size_t used = c.valueBytesPerPart[p];
            EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + used, value.begin() + p * 128));
            EXPECT_TRUE(std::all_of(payload.begin() + used, payload.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST_F(PropertyClientTest, KeyFieldHasATerminatorOnlyWhenShorterThan32Bytes) {
    connect();
    acceptEverything();
    const std::string full(32, 'k');
    const std::string shorter(31, 'k');
    client.deleteProperty(full);
    client.deleteProperty(shorter);
    const auto sent = task->sent();
    ASSERT_EQ(sent.size(), 2u);
    // A key of 32 bytes fills the field and leaves no room for a zero; one of 31 bytes leaves
    // exactly the byte at index 31.
    EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), full);
    EXPECT_EQ(sent[1].payload[31], 0);
    EXPECT_EQ(std::string(sent[1].payload.begin(), sent[1].payload.begin() + 31), shorter);
}

TEST_F(PropertyClientTest, BadKeysFailBeforeAnythingIsSent) {
    connect();
    struct Case {
        std::string key;
        const char* message;
    };
    // The last key has two faults, a zero inside and a length of 3 + 40 = 43. Its message shows
    // that the search for a zero comes before the length check.
    for (const Case& c :
         {Case{"", "Empty key is not valid"}, Case{std::string(33, 'k'), "Key length is not valid"},
          Case{std::string("a\0b", 3) + std::string(40, 'k'), "Key should not contains terminated null"}}) {
        std::vector<uint8_t> value;
        EXPECT_EQ(failureOf([&] { client.getBinaryProperty(c.key, value); }),
                  std::make_pair(InterfaceContract::Codes::InvalidArgument, std::string(c.message)));
    }
    EXPECT_TRUE(task->sent().empty());
}

TEST_F(PropertyClientTest, ReadsJoinPartsAndStaleAnswersDoNotReachTheNextRequest) {
    connect();
    int reads = 0;
    task->script = [&](const Sent& s) {
        if (s.id == ReadKey) answer(Key, keyField(s.payload[0] == 0 ? "sys/MCU/Temperature" : ""));
        if (s.id != Read) return;
        if (++reads == 1) {
            // The header announces 130 bytes, so the client takes 128 from the first part and 2
            // from the second, and the value is complete before the surplus part arrives.
            answer(Header, header("a", 130));
            answer(Data, part(std::string(128, 'x')));
            answer(Data, part("yz"));
            answer(Data, part("surplus"));  // one part too many
            answer(Status, {0});            // and a status nobody asked for
        } else {
            answer(Header, header("b", 0));
        }
    };
    std::string key;
    client.getPropertyKey(0, key);
    EXPECT_EQ(key, "sys/MCU/Temperature");
    client.getPropertyKey(1, key);
    EXPECT_EQ(key, "");
    std::string value;
    client.getStringProperty("a", value);
    EXPECT_EQ(value, std::string(128, 'x') + "yz");
    client.getStringProperty("b", value);
    EXPECT_EQ(value, "");
    // The stale status is not taken as the answer to this write's header.
    task->script = {};
    IFuture write;
    // Deferred, because the empty script answers nothing and the blocking call would sit here
    // until its timeout.
    client.setBinaryPropertyDeferred("c", std::vector<uint8_t>{1}, write);
    // A client that took the stale status would have completed the write by the time it waits.
    ASSERT_TRUE(KxTest::othersSettle());
    InterfaceContract::LongBool done = false;
    write.isDone(done);
    EXPECT_FALSE(done);
    // Had the old status been accepted for the header, the client would have gone on to send its
    // data part, and the last packet would be WriteData.
    EXPECT_EQ(task->sent().back().id, WriteHeader);
}

TEST_F(PropertyClientTest, RefusedStatusStopsTheWrite) {
    connect();
    // Status 0 accepts and 7 refuses. A value of 300 bytes would take a header and three parts,
    // but the refusal of the first part ends the write after two of the four packets.
    task->script = [this](const Sent& s) { answer(Status, {s.id == WriteHeader ? uint8_t{0} : uint8_t{7}}); };
    EXPECT_EQ(failureOf([&] { client.setBinaryProperty("k", std::vector<uint8_t>(300, 1)); }),
              std::make_pair(InterfaceContract::Codes::Fail, std::string("Request to device is failed")));
    EXPECT_EQ(task->sent().size(), 2u);  // header and the first part only
}

TEST_F(PropertyClientTest, ASilentDeviceFailsTheRequestAndEndsTheClient) {
    // A short limit keeps the test from waiting out the default of 5 seconds.
    connect(100ms);
    std::vector<uint8_t> value;
    EXPECT_EQ(failureOf([&] { client.getBinaryProperty("k", value); }).second, "No response from device");
    // A late answer can no longer be taken for a later request.
    answer(Header, header("k", 0));
    IFutureArrayOfByte later;
    client.getBinaryPropertyDeferred("k", later);
    InterfaceContract::LongBool done;
    later.isDone(done);
    // The request is finished as soon as it is made, with its error held in the future, so the
    // caller does not wait out a second timeout.
    EXPECT_TRUE(done);
    EXPECT_EQ(failureOf([&] { later.get(value); }).second, "Task finished");
}

TEST_F(PropertyClientTest, WorkQueueHoldsAThousandRequests) {
    cotask = ObjectPtr<Cotask>::create(Cotask::DevicePtr());  // not connected: nothing runs
    client = cotask.as<IInternalPropertyCotask>();
    std::vector<IFuture> futures(Cotask::MaxWorkItems);
    for (auto& future : futures) client.deletePropertyDeferred("k", future);
    IFuture overflow;
    EXPECT_EQ(failureOf([&] { client.deletePropertyDeferred("k", overflow); }),
              std::make_pair(InterfaceContract::Codes::Fail, std::string("WorkQueue overflow")));
    // A request that the full queue refuses leaves its future empty, so there is nothing to wait
    // on.
    EXPECT_FALSE(overflow);
    // The user's release fails every queued request.
    client = {};
    // Both user references have to go before the queue is failed. The loop below does not wait, so
    // each future must be done when this returns.
    cotask.reset();
    for (auto& future : futures) {
        InterfaceContract::LongBool done;
        future.isDone(done);
        ASSERT_TRUE(done);
    }
    EXPECT_EQ(failureOf([&] { futures.front().wait(); }).second, "Task finished");
}

TEST_F(PropertyClientTest, AfterTheTaskEndsRequestsFailAtOnce) {
    connect();
    InterfaceContract::LongBool finished;
    client.isTaskFinished(finished);
    EXPECT_FALSE(finished);
    connection = {};  // the task lets go of the connection
    client.isTaskFinished(finished);
    EXPECT_TRUE(finished);
    IFutureString future;
    client.getPropertyKeyDeferred(0, future);
    std::string key;
    EXPECT_EQ(failureOf([&] { future.get(key); }).second, "Task finished");
    // A deferred request reports the ended task through its future, while this direct call raises
    // the error itself, with a slightly different text.
    EXPECT_EQ(failureOf([&] { client.allowAccessToSystemProperties(); }).second, "Task is finished");
}

TEST_F(PropertyClientTest, UnknownOrShortDevicePacketsAreRefused) {
    connect();
    const uint8_t bytes[128] = {};
    void* raw = connection.raw();
    // Calling through the table gives the plain result code, which the wrapper would turn into an
    // exception.
    auto* table = static_cast<Interop::IDataReceiver::VMT*>(raw)->table;
    EXPECT_EQ(table->packet(raw, Interop::Packet{4, bytes, 1}), InterfaceContract::Codes::NotImplemented);
    // A header is 32 + 4 = 36 bytes, so 35 is one byte short.
    EXPECT_EQ(table->packet(raw, Interop::Packet{Header, bytes, 35}), InterfaceContract::Codes::InvalidArgument);
    // The refused packets have not ended the client: it still sends this request, which goes out
    // as id 0 with a single zero byte.
    client.allowAccessToSystemProperties();
    const auto sent = task->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0);
    EXPECT_EQ(sent[0].payload, std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace Kestrovanix::DeviceNetwork::Test

/*
 * Exercises one-shot futures from both ends: a producer that completes the object and a client
 * interface obtained from it with as, so both reach the same state. The tests walk that state from
 * not done to completed, with either a value or an error, and then read it back. Completion
 * happens once, after which results stay readable and waiters on other threads are let through.
 */
#include <kestrovanix/contract/Contract.h>

#include <gtest/gtest.h>

#include <thread>

using namespace Kestrovanix;
using namespace Kestrovanix::InterfaceContract;

namespace {

using StringFuture = Future<IFutureString>;
using BytesFuture = Future<IFutureArrayOfByte>;

TEST(FutureTest, CompletesOnceWithAValue) {
    auto producer = ObjectPtr<StringFuture>::create();
    IFutureString client = producer.as<IFutureString>();
    LongBool done{};
    client.isDone(done);
    EXPECT_EQ(done.value, 0u);

    // An empty string is a real result, so completion can't be judged from the value being
    // non-empty.
    producer->setValue("");
    client.isDone(done);
    EXPECT_EQ(done.value, 0xFFFFFFFFu);
    // The non-empty start value shows that get overwrites the caller's string even when the result
    // is empty.
    std::string value = "stale";
    client.get(value);
    EXPECT_EQ(value, "");

    try {
        producer->setValue("again");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Future already completed");
    }
    // A completed future refuses an error as well as a second value, and the first value stays in
    // place.
    EXPECT_THROW(producer->setException(std::make_exception_ptr(std::runtime_error("x"))), std::runtime_error);
    client.get(value);
    EXPECT_EQ(value, "");
}

TEST(FutureTest, GetTwiceGivesTheSameBytes) {
    auto producer = ObjectPtr<BytesFuture>::create();
    IFutureArrayOfByte client = producer.as<IFutureArrayOfByte>();
    EXPECT_TRUE(client.queryInterface<IFuture>());
    producer->setValue({1, 2, 3});
    std::vector<uint8_t> first, second;
    client.get(first);
    // The second read must find the bytes still there, so get may not move them out of the future.
    client.get(second);
    EXPECT_EQ(first, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(first, second);
}

TEST(FutureTest, StoredErrorsReachEveryWaitAndGet) {
    struct Case {
        std::exception_ptr error;
        ExceptionCode code;
        const char* message;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("device gone")), Codes::Fail, "device gone"},
        {std::make_exception_ptr(Exception(Codes::OutOfMemory, "WriteBufferOverflow")), Codes::OutOfMemory,
         "WriteBufferOverflow"},
    };
    for (auto& c : cases) {
        auto producer = ObjectPtr<StringFuture>::create();
        IFutureString client = producer.as<IFutureString>();
        producer->setException(c.error);
        // Attempt 0 goes through wait and attempt 1 through get, so the first rethrow must not use
        // up the stored error. A std::runtime_error reaches the client as Exception with
        // Codes::Fail, while a contract Exception keeps its own code.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                std::string value = "untouched";
                if (attempt == 0) {
                    client.wait();
                } else {
                    client.get(value);
                }
                FAIL();
            } catch (const Exception& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    auto producer = ObjectPtr<FutureVoid>::create();
    try {
        producer->setException(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Argument is null");
    }
}

TEST(FutureTest, EveryWaiterWakes) {
    auto producer = ObjectPtr<FutureVoid>::create();
    IFuture client = producer.as<IFuture>();
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        // Each thread copies the client and so has its own reference; woken is shared, which holds
        // because the joins come before it goes out of scope.
        waiters.emplace_back([client, &woken] {
            client.wait();
            ++woken;
        });
    }
    // Some threads may not have reached wait yet; they must return at once, so the count is 3 in
    // any interleaving.
    producer->setValue();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 3);
}

}  // namespace

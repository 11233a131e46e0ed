/*
 * Follows a failure from the callee, through an exception code and a separately fetched message,
 * to the Exception raised in the caller. Tests with the loaded calculator library cover the
 * mapping of exception types, the message kept per thread and its lifetime. The remaining ones use
 * an empty wrapper and a hand-built object to cover the cases where no message can be fetched.
 */
#include "Calculator.h"

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <thread>

using namespace KxTest;

namespace {

ICalculator loadCalculator() {
    return getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
}

struct FailureCase {
    uint32_t kind;
    const char* message;
    ExceptionCode code;
    const char* expectedMessage;
};

TEST(ErrorPathTest, CalleeExceptionsReachTheCallerAsCodeAndMessage) {
    ICalculator calculator = loadCalculator();
    ASSERT_TRUE(calculator);
    // An exception not derived from std::exception offers no text, so its message arrives empty
    // although one was passed in. For bad_alloc the text is the one from what(), not the argument.
    const FailureCase cases[] = {
        {FailInvalidArgument, "bad argument", Codes::InvalidArgument, "bad argument"},
        {FailNonStandard, "ignored", Codes::Fail, ""},
        {FailContractException, "not there", Codes::NotImplemented, "not there"},
        {FailBadAlloc, "", Codes::OutOfMemory, "std::bad_alloc"},
        {FailRuntimeError, "broken", Codes::Fail, "broken"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KxTest::failureOf([&] { calculator.fail(c.kind, c.message); }),
                  std::make_pair(c.code, std::string(c.expectedMessage)))
            << "kind " << c.kind;
    }
}

TEST(ErrorPathTest, EachThreadReadsItsOwnMessage) {
    ICalculator calculator = loadCalculator();
    auto failRepeatedly = [&](const std::string& text, int& mismatches) {
        for (int i = 0; i < 200; ++i) {
            try {
                calculator.fail(FailRuntimeError, text);
            } catch (const Exception& e) {
                if (e.what() != text) ++mismatches;
            }
        }
    };
    // Each thread counts into its own variable, and the counts are read only after both joins, so
    // they need no lock.
    int mismatchesA = 0, mismatchesB = 0;
    std::thread a(failRepeatedly, std::string("thread A"), std::ref(mismatchesA));
    std::thread b(failRepeatedly, std::string("thread B"), std::ref(mismatchesB));
    a.join();
    b.join();
    EXPECT_EQ(mismatchesA, 0);
    EXPECT_EQ(mismatchesB, 0);
}

TEST(ErrorPathTest, HandleExceptionCodeOnEmptyWrapper) {
    ICalculator empty;
    // Ok must pass even without an object behind the wrapper; a failure code still throws, with an
    // empty message since there is nobody to ask.
    EXPECT_NO_THROW(empty.handleExceptionCode(Codes::Ok));
    try {
        empty.handleExceptionCode(Codes::InvalidArgument);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), Codes::InvalidArgument);
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_THROW(empty.add(1, 2, *std::make_unique<int32_t>()), Exception);
}

// An object whose IExceptionData cannot deliver its message.
struct BrokenMessageObject {
    struct DataFace {
        const IExceptionData::Table* table;
    };
    static ExceptionCode queryInterface(void*, const InterfaceID* id, void** out) {
        if (*id == IExceptionData::iid) {
            *out = &data;
            return Codes::Ok;
        }
        *out = nullptr;
        return Codes::NoInterface;
    }
    static ExceptionCode failingGetMessage(void*, Details::ArrayOutMarshaler::Intermediate) {
        return Codes::OutOfMemory;
    }
    // The last slot is null, so nothing may call it through this table; reading the message is the
    // only supported path.
    static inline const IExceptionData::Table dataTable = {{&queryInterface}, &failingGetMessage, nullptr};
    static inline DataFace data{&dataTable};
    static inline const IUnsafe::Table objectTable = {&queryInterface};
    // The table pointer comes first because the object's address is itself used as the interface
    // pointer; DataFace has the same shape.
    const IUnsafe::Table* table = &objectTable;
};

TEST(ErrorPathTest, UnreadableMessageRaisesTheReadingCodeWithoutRecursing) {
    BrokenMessageObject object;
    // The wrapper is typed as IExceptionData, but the object's own table only provides
    // queryInterface. Handling the code therefore has to query for the data face, whose getMessage
    // fails; that OutOfMemory replaces InvalidArgument instead of starting another message lookup.
    IExceptionData wrapper = IExceptionData::attach(&object);
    try {
        wrapper.handleExceptionCode(Codes::InvalidArgument);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), Codes::OutOfMemory);
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(ErrorPathTest, MessageStaysUntilTheNextFailureOnThatThread) {
    ICalculator calculator = loadCalculator();
    EXPECT_THROW(calculator.fail(FailRuntimeError, "first"), Exception);
    // Neither catching the exception nor this successful query clears the stored message, so it
    // can still be read and overwritten afterwards.
    IExceptionData data = calculator.queryInterface<IExceptionData>();
    ASSERT_TRUE(data);
    std::string message;
    data.getMessage(message);
    EXPECT_EQ(message, "first");
    data.setMessage(std::string_view("replaced"));
    data.getMessage(message);
    EXPECT_EQ(message, "replaced");
}

}  // namespace

/*
 * Tests object lifetime, interface queries and reference passing. Small two-sided classes keep a
 * separate reference count per lifetime domain, and a journal records how each domain ends; the
 * calculator library serves for the rules seen across a module boundary. Counts are read through
 * the raw AddRef and Release slots, since their return values show what the wrappers did.
 */
#include "Calculator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace KxTest;

namespace {

KX_INTERFACE(IUserSide, IInterface, "0A1B2C3D-0000-4000-8000-000000000001", (ping, Out<uint32_t>));
KX_INTERFACE(IDeviceSide, IInterface, "0A1B2C3D-0000-4000-8000-000000000002", (pong, Out<uint32_t>));

// Records which domains ended, and in which order.
struct Journal {
    std::vector<int> partialDestroys;
    bool destroyed = false;
};

// Each base brings its own count and its own interfaces, so one side can end while the other still
// works. The destructor runs once both domains have ended.
class TwoSided : public Implements<TwoSided, LifeTimeController<0>, IUserSide>,
                 public Implements<TwoSided, LifeTimeController<1>, IDeviceSide> {
public:
    // Only a reference is stored, so the journal must outlive the object; the tests declare it
    // before any pointer to the object.
    explicit TwoSided(Journal& journal) : _journal(journal) {}
    ~TwoSided() override { _journal.destroyed = true; }
    void partialDestroy(int domain) override { _journal.partialDestroys.push_back(domain); }
    void ping(uint32_t& value) { value = 1; }
    void pong(uint32_t& value) { value = 2; }

private:
    Journal& _journal;
};

TEST(ObjectModelTest, UserSideEndsFirstThenDeviceSide) {
    Journal journal;
    auto user = ObjectPtr<TwoSided, 0>::create(journal);
    // Naming the base picks domain 1, and the reference it returns keeps the object alive after
    // domain 0 ends.
    IDeviceSide device = user->LifeTimeController<1>::queryInterface<IDeviceSide>();
    ASSERT_TRUE(device);
    IUserSide face = user.as<IUserSide>();
    // From here face holds the last reference of domain 0.
    user.reset();
    // Release returns 0 for a domain's last reference even while the other domain lives.
    void* raw = face.detach();
    EXPECT_EQ(static_cast<IInterface::VMT*>(raw)->table->Release(raw), 0u);
    // Domain 0 has ended once, but the destructor must wait for device.
    EXPECT_EQ(journal.partialDestroys, std::vector<int>{0});
    EXPECT_FALSE(journal.destroyed);
    uint32_t value = 0;
    device.pong(value);
    EXPECT_EQ(value, 2u);
    device.reset();
    EXPECT_EQ(journal.partialDestroys, (std::vector<int>{0, 1}));
    EXPECT_TRUE(journal.destroyed);
}

// Its user side's end raises, as a task client's finalizer may.
class ThrowingUserSide : public Implements<ThrowingUserSide, LifeTimeController<0>, IUserSide>,
                         public Implements<ThrowingUserSide, LifeTimeController<1>, IDeviceSide> {
public:
    explicit ThrowingUserSide(Journal& journal) : _journal(journal) {}
    ~ThrowingUserSide() override { _journal.destroyed = true; }
    void partialDestroy(int domain) override {
        _journal.partialDestroys.push_back(domain);
        // Thrown after the journal entry, so the journal shows the domain ended even though its
        // cleanup failed.
        if (domain == 0) throw std::runtime_error("user side failed to end");
    }
    void ping(uint32_t& value) { value = 1; }
    void pong(uint32_t& value) { value = 2; }

private:
    Journal& _journal;
};

// What the release path reported, for one test.
struct ReportedReleaseFailures {
    // The handler is shared by the whole process, so it's installed for one test's scope and
    // removed by the destructor.
    ReportedReleaseFailures() { releaseFailureHandler.store(&record); }
    ~ReportedReleaseFailures() { releaseFailureHandler.store(nullptr); }
    static void record(int domain, const char* what) noexcept { reports().emplace_back(domain, what); }
    static std::vector<std::pair<int, std::string>>& reports() {
        // The handler is a plain function pointer without a context argument, so its reports go to
        // a static list. That list outlives the object, which is why the test clears it first.
        static std::vector<std::pair<int, std::string>> list;
        return list;
    }
};

TEST(ObjectModelTest, AThrowingPartialDestroyIsReportedAndTheObjectStillReleased) {
    // Under noexcept an escaping exception would terminate the process, so a throw from
    // partialDestroy has to be caught inside release.
    static_assert(noexcept(std::declval<LifeTimeController<0>&>().release()));
    static_assert(noexcept(std::declval<ObjectPtr<ThrowingUserSide>&>().reset()));
    // Declared before the pointers, so the handler is still installed when they are destroyed.
    ReportedReleaseFailures reported;
    ReportedReleaseFailures::reports().clear();
    Journal journal;
    auto user = ObjectPtr<ThrowingUserSide, 0>::create(journal);
    IDeviceSide device = user->LifeTimeController<1>::queryInterface<IDeviceSide>();
    IUserSide face = user.as<IUserSide>();
    user.reset();
    // Through the C-callable slot: the failure does not cross it.
    void* raw = face.detach();
    EXPECT_EQ(static_cast<IInterface::VMT*>(raw)->table->Release(raw), 0u);
    EXPECT_EQ(ReportedReleaseFailures::reports(),
              (std::vector<std::pair<int, std::string>>{{0, "user side failed to end"}}));
    device.reset();
    // The failed end of domain 0 is not repeated and doesn't stop domain 1 from ending and
    // destroying the object.
    EXPECT_EQ(journal.partialDestroys, (std::vector<int>{0, 1}));
    EXPECT_TRUE(journal.destroyed);
}

TEST(ObjectModelTest, QueriesNeverCrossDomains) {
    Journal journal;
    auto user = ObjectPtr<TwoSided, 0>::create(journal);
    IUserSide face = user.as<IUserSide>();
    EXPECT_FALSE(face.queryInterface<IDeviceSide>());
    EXPECT_TRUE(face.queryInterface<IUserSide>());
    // The device side is reached through the object itself, because a query on a user side
    // interface can't find it.
    IDeviceSide device = user->LifeTimeController<1>::queryInterface<IDeviceSide>();
    EXPECT_FALSE(device.queryInterface<IUserSide>());
}

TEST(ObjectModelTest, QueryInterfaceRules) {
    ICalculator calculator = getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
    ASSERT_TRUE(calculator);
    auto addRef = [&] { return calculator.get()->table->AddRef(calculator.raw()); };
    auto release = [&] { return calculator.get()->table->Release(calculator.raw()); };
    // AddRef returns the new count, so subtracting 1 gives the count before the call; the release
    // then undoes the probe.
    uint32_t before = addRef() - 1;
    release();

    // IExceptionData: a pointer, no reference taken.
    void* out = nullptr;
    EXPECT_EQ(calculator.QueryInterface(IExceptionData::iid, &out), Codes::Ok);
    EXPECT_NE(out, nullptr);
    // An unchanged count means this pointer is borrowed and must not be released by the caller.
    EXPECT_EQ(addRef() - 1, before);
    release();

    // IUnsafe and IInterface: the most recently declared interface, counted.
    for (const InterfaceID& id : {IUnsafe::iid, IInterface::iid}) {
        out = nullptr;
        ASSERT_EQ(calculator.QueryInterface(id, &out), Codes::Ok);
        // attach takes over the reference from the query without adding one, and versioned gives
        // it back at the end of the round. Calling version on the pointer works because IVersioned
        // is the last interface the calculator class lists.
        IVersioned versioned = IVersioned::attach(out);
        std::string version;
        versioned.version(version);
        EXPECT_EQ(version, "1.0");
        EXPECT_EQ(addRef() - 1, before + 1);
        release();
    }

    // Any non-null value will do; it shows that a failed query clears the slot.
    out = &out;
    EXPECT_EQ(calculator.QueryInterface(InterfaceID::parse("00000000-0000-0000-0000-000000000001"), &out),
              Codes::NoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calculator.QueryInterface(IVersioned::iid, nullptr), Codes::Pointer);
}

TEST(ObjectModelTest, InterfaceInIsTakenOverAndOutReplacesThePreviousValue) {
    ICalculator calculator = getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
    uint32_t live = 0;
    calculator.liveObjects(live);
    // The baseline includes the calculator itself, so each child shows up as one more.
    const uint32_t baseline = live;

    ICalculator child;
    calculator.makeChild(child);
    ASSERT_TRUE(child);
    calculator.liveObjects(live);
    EXPECT_EQ(live, baseline + 1);

    // Out into a wrapper that holds another object: that one is released.
    calculator.makeChild(child);
    calculator.liveObjects(live);
    // It would be baseline + 2 if the first child were still alive.
    EXPECT_EQ(live, baseline + 1);

    // Passed in and not kept: the caller's count is unchanged afterwards.
    auto countOf = [](const IInterface& ref) {
        auto* table = static_cast<IInterface::VMT*>(ref.raw())->table;
        table->AddRef(ref.raw());
        return table->Release(ref.raw());
    };
    const uint32_t count = countOf(child);
    calculator.keep(IInterface());  // null carries no reference
    calculator.keep(child);
    // The library stored its own copy of the reference, which accounts for the extra one until
    // dropKept.
    EXPECT_EQ(countOf(child), count + 1);
    calculator.dropKept();
    EXPECT_EQ(countOf(child), count);

    child.reset();
    calculator.liveObjects(live);
    EXPECT_EQ(live, baseline);
}

TEST(ObjectModelTest, ConcurrentCountingAndQueries) {
    ICalculator calculator = getLibraryInterface<ICalculator>(KX_CALCULATOR_LIBRARY);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by value gives each thread its own reference for as long as it runs.
        threads.emplace_back([calculator] {
            // 8 threads times 2000 rounds, each taking and returning several references on the
            // same object, so a count that isn't atomic is likely to drift.
            for (int i = 0; i < 2000; ++i) {
                ICalculator copy = calculator;
                IVersioned versioned = copy.queryInterface<IVersioned>();
                IInterface root = versioned.queryInterface<IInterface>();
                int32_t sum = 0;
                copy.add(i, 1, sum);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto* table = calculator.get()->table;
    table->AddRef(calculator.raw());
    // With the threads joined, only the local calculator still holds a reference; a lost or extra
    // count would show here.
    EXPECT_EQ(table->Release(calculator.raw()), 1u);
}

}  // namespace

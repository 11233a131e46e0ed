// A small contract library for the contract's own tests.

#include "Calculator.h"

#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>

namespace KxTest {
namespace {

// Shared by all calculators in this library; it's atomic because objects may be created and
// released on different threads.
std::atomic<uint32_t> liveCount{0};

// The order of the interfaces matters: a query for IInterface or IUnsafe is expected to give the
// last one listed, IVersioned.
class Calculator : public Implements<Calculator, InterfacedObject, ICalculator, IVersioned> {
public:
    Calculator() { ++liveCount; }
    ~Calculator() override { --liveCount; }

    void add(int32_t a, int32_t b, int32_t& sum) { sum = a + b; }

    void fail(uint32_t kind, std::string_view message) {
        switch (kind) {
            case FailInvalidArgument:
                throw std::invalid_argument(std::string(message));
            case FailNonStandard:
                // An int doesn't derive from std::exception, so a handler for that type alone
                // would miss it.
                throw 42;
            case FailContractException:
                throw Exception(Codes::NotImplemented, std::string(message));
            case FailBadAlloc:
                // std::bad_alloc takes no text, so message is dropped here.
                throw std::bad_alloc();
            // Covers FailRuntimeError and any kind without a case of its own.
            default:
                throw std::runtime_error(std::string(message));
        }
    }

    // Copies by length, so zero bytes survive and out doesn't depend on the caller's buffer.
    void echo(std::string_view text, std::string& out) { out = text; }

    void reverse(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
        out.assign(bytes.rbegin(), bytes.rend());
    }

    // Zero counts as not positive.
    void isPositive(int32_t value, LongBool& positive) { positive = value > 0; }

    void length(Point p, float& out) { out = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z); }

    void scaled(const Point& p, float factor, Point& out) { out = {p.x * factor, p.y * factor, p.z * factor}; }

    // The temporary pointer gives up its reference at the end of the statement, leaving out as the
    // child's only owner.
    void makeChild(ICalculator& out) { out = ObjectPtr<Calculator>::create().as<ICalculator>(); }

    // Storing the wrapper takes a reference of its own and lets go of the object kept before.
    void keep(const IInterface& object) { _kept = object; }

    void dropKept() { _kept.reset(); }

    void liveObjects(uint32_t& count) { count = liveCount.load(); }

    // Has to run inside the library, since the path found is that of the module holding the code.
    void modulePath(std::string& path) { path = PathResolver::getCurrentModulePath(); }

    void accumulateIfPositive(int32_t value, int32_t& total) {
        if (value > 0) total += value;
    }

    void version(std::string& text) { text = "1.0"; }

private:
    IInterface _kept;
};

}  // namespace
}  // namespace KxTest

KX_LIBRARY_ENTRY_POINT(KxTest::Calculator, KxTest::ICalculator)

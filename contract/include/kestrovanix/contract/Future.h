/*
 * Carries one result or error from the completing side to waiting clients. The setters go through
 * complete, which stores the outcome under the mutex and then publishes it through _done; wait and
 * get read the outcome only after seeing that flag. A future completes once, so repeated get calls
 * copy out the same value.
 */
#pragma once
// Futures: a deferred operation hands its single result, or its error, to a client.

#include <kestrovanix/contract/Object.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrovanix {

KX_INTERFACE(IFuture, InterfaceContract::IInterface, "D405DD81-EB71-4F4E-B76A-73959CA7B2B3",
             (isDone, Out<InterfaceContract::LongBool>), (wait));
// Slots follow declaration order: 0-2 come from IInterface, 3 is isDone, 4 is wait and get is 5.
// Reordering them would break callers built against the old table.
KX_INTERFACE(IFutureString, IFuture, "E8C201D1-FADC-551C-81CC-7ED646C22987", (get, OutString));
KX_INTERFACE(IFutureArrayOfByte, IFuture, "0825DAB8-5C73-5C8D-A753-828E4FAC8434", (get, OutArray<uint8_t>));

namespace InterfaceContract {

class AbstractFuture : public virtual LifeTimeController<0> {
public:
    // Completes the future with an error; "Argument is null" for an empty pointer.
    void setException(std::exception_ptr error) {
        // A null error would complete the future yet look like success to wait, and get would then
        // read an empty _value.
        if (!error) throw std::runtime_error("Argument is null");
        complete([&] { _error = std::move(error); });
    }

    // Waits until completed; rethrows a stored error.
    void wait() {
        // This acquire load pairs with the release store in complete, so _error can be read below
        // without the mutex.
        if (!_done.load(std::memory_order_acquire)) {
            std::unique_lock lock(_mutex);
            _completed.wait(lock, [this] { return _done.load(std::memory_order_acquire); });
        }
        if (_error) std::rethrow_exception(_error);
    }

    void isDone(LongBool& done) const { done = _done.load(std::memory_order_acquire); }

protected:
    template <class Store>
    void complete(Store store) {
        std::lock_guard lock(_mutex);
        if (_done.load(std::memory_order_relaxed)) throw std::runtime_error("Future already completed");
        // If store throws, for example while copying a string, _done stays false and a later call
        // can still complete the future.
        store();
        _done.store(true, std::memory_order_release);
        _completed.notify_all();
    }

private:
    std::atomic<bool> _done{false};
    std::exception_ptr _error;
    std::mutex _mutex;
    std::condition_variable _completed;
};

class FutureVoid : public AbstractFuture, public Implements<FutureVoid, LifeTimeController<0>, IFuture> {
public:
    void setValue() {
        complete([] {});
    }
};

namespace Details {
template <class FutureInterface>
struct FutureValue;
template <>
struct FutureValue<IFutureString> {
    using type = std::string;
};
template <>
struct FutureValue<IFutureArrayOfByte> {
    using type = std::vector<uint8_t>;
};
}  // namespace Details

template <class FutureInterface, bool Flag = true>
class Future : public AbstractFuture,
               public Implements<Future<FutureInterface, Flag>, LifeTimeController<0>, FutureInterface> {
public:
    using Value = typename Details::FutureValue<FutureInterface>::type;

    void setValue(const Value& value) {
        complete([&] { _value = value; });
    }
    // Waits, then copies the value out; a stored error is rethrown instead.
    void get(Value& out) {
        wait();
        // wait returned without throwing, so setValue completed the future and _value is set.
        out = *_value;
    }

private:
    std::optional<Value> _value;
};

}  // namespace InterfaceContract
}  // namespace Kestrovanix

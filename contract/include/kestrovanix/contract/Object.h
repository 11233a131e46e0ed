#pragma once
// How an object carries its interfaces: reference domains, the newest-first walk of each
// domain's interface list, the adapters that turn table calls into member calls, and the
// mapping of exceptions to codes at every adapter.
//
//   class DeviceFilter : public Implements<DeviceFilter, InterfacedObject, IDeviceFilter> { ... };
//   class BlockingIOStream
//       : public Implements<BlockingIOStream, LifeTimeController<0>, ISynchronousConnection>,
//         public Implements<BlockingIOStream, LifeTimeController<1>, Interop::IDataReceiver> { ... };

#include <kestrovanix/contract/Interface.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace Kestrovanix::InterfaceContract {

namespace Details {

// What is handed out as I::VMT*: the adapter's table, then the object that answers it.
struct RemapPatch {
    const void* table;
    void* owner;
};

// One node of a domain's interface list.
struct RemapContainer {
    RemapPatch patch;
    bool (*answers)(const InterfaceID& id) noexcept;
    bool addRef;
    RemapContainer* next;
};

inline ExceptionCode rememberFailure(const char* message, ExceptionCode code) noexcept;

}  // namespace Details

// AddRef and Release cannot fail, and Release is reached through C-callable
// slots: the release path is noexcept end to end. A partialDestroy override that raises is
// caught there and reported to this handler (domain, the exception's text; "unknown exception"
// for one that is not a standard exception); the object is released all the same. Each
// deliverable installs the handler that logs for it (the device network's logs at error);
// none is installed at first, and then the failure is dropped.
using ReleaseFailureHandler = void (*)(int domain, const char* what) noexcept;
inline std::atomic<ReleaseFailureHandler> releaseFailureHandler{nullptr};

class LifetimeControllerBase {
public:
    LifetimeControllerBase(const LifetimeControllerBase&) = delete;
    LifetimeControllerBase& operator=(const LifetimeControllerBase&) = delete;
    virtual ~LifetimeControllerBase() = default;
    // Runs when the last reference of every domain is gone; never raises.
    virtual void destroy() noexcept { delete this; }

    // This deliverable's last-error message of the calling thread.
    static std::string& getExceptionContext() noexcept {
        thread_local std::string message;
        return message;
    }
    static void setMessage(const std::string& message) { getExceptionContext() = message; }

    uint64_t internalCount() const noexcept { return _internalCount.load(std::memory_order_acquire); }

protected:
    LifetimeControllerBase() = default;

private:
    template <int>
    friend class LifeTimeController;
    std::atomic<uint64_t> _internalCount{0};
};

template <class Impl, class Controller, class... Interfaces>
class Implements;

namespace Details {
template <int N>
struct ControllerThunks;
}

// Reference domain N of an object: 0 the user side, 1 the network side.
template <int N>
class LifeTimeController : public virtual LifetimeControllerBase {
public:
    static constexpr int domain = N;

    // Not inlined into the adapters: g++ 12 misreads the virtual-base access there as an
    // overflow (-Wstringop-overflow false positive).
    [[gnu::noinline]] uint32_t addRef() noexcept {
        uint64_t count = _count.fetch_add(1, std::memory_order_acq_rel) + 1;
        _internalCount.fetch_add(1, std::memory_order_acq_rel);
        return static_cast<uint32_t>(count);
    }

    // The domain's last reference runs partialDestroy(N) on this thread; the object's last
    // reference destroys it, after every partialDestroy has returned. Never raises: a raising
    // partialDestroy is reported to releaseFailureHandler and the release goes on.
    uint32_t release() noexcept {
        uint64_t old = _count.fetch_sub(1, std::memory_order_acq_rel);
        if (old == 1) _partialDestroyCaught();
        if (_internalCount.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
        return static_cast<uint32_t>(old - 1);
    }

    // May raise: release catches and reports it.
    virtual void partialDestroy(int /*domain*/) {}

    ExceptionCode QueryInterface(const InterfaceID& id, void** out) noexcept {
        if (out == nullptr) return Codes::Pointer;
        for (Details::RemapContainer* c = _head; c != nullptr; c = c->next) {
            if (c->answers(id)) {
                *out = &c->patch;
                if (c->addRef) addRef();
                return Codes::Ok;
            }
        }
        *out = nullptr;
        return Codes::NoInterface;
    }

    // A counted reference of this domain, or an empty I when the object does not answer it.
    template <class I>
    I queryInterface() noexcept {
        void* out = nullptr;
        QueryInterface(I::iid, &out);
        return I::attach(out);
    }

    uint64_t domainCount() const noexcept { return _count.load(std::memory_order_acquire); }

protected:
    LifeTimeController() noexcept;

private:
    template <class, class, class...>
    friend class Implements;
    friend struct Details::ControllerThunks<N>;

    void link(Details::RemapContainer& container) noexcept {
        container.next = _head;
        _head = &container;
    }

    void _partialDestroyCaught() noexcept {
        try {
            partialDestroy(N);
        } catch (const std::exception& e) {
            _reportReleaseFailure(e.what());
        } catch (...) {
            _reportReleaseFailure("unknown exception");
        }
    }
    static void _reportReleaseFailure(const char* what) noexcept {
        if (const ReleaseFailureHandler handler = releaseFailureHandler.load()) handler(N, what);
    }

    std::atomic<uint64_t> _count{0};
    Details::RemapContainer* _head = nullptr;
    Details::RemapContainer _interfaceContainer{};
    Details::RemapContainer _exceptionDataContainer{};
};

// Base of single-domain objects.
class InterfacedObject : public virtual LifeTimeController<0> {};

// The catch handler of every adapter: turns the exception in flight into a code and leaves
// its text as this thread's message. One instance per implementing class.
template <class T>
ExceptionCode handleRemapException(T*) noexcept {
    try {
        throw;
    } catch (const Exception& e) {
        return Details::rememberFailure(e.what(), e.code());
    } catch (const std::invalid_argument& e) {
        return Details::rememberFailure(e.what(), Codes::InvalidArgument);
    } catch (const std::bad_alloc& e) {
        return Details::rememberFailure(e.what(), Codes::OutOfMemory);
    } catch (const std::exception& e) {
        return Details::rememberFailure(e.what(), Codes::Fail);
    } catch (...) {
        return Details::rememberFailure("", Codes::Fail);
    }
}

namespace Details {

inline ExceptionCode rememberFailure(const char* message, ExceptionCode code) noexcept {
    try {
        LifetimeControllerBase::setMessage(message);
    } catch (...) {
        // The code still reaches the caller; only the text is lost.
    }
    return code;
}

template <class I, class Thunks>
struct RemapTable {
    static constexpr typename I::Table make() {
        typename I::Table table{};
        I::template fillTable<Thunks>(table);
        return table;
    }
    static constexpr typename I::Table table = make();
};

template <class Impl, class Method, class Sequence, class... Tags>
struct SlotInvoker;

template <class Impl, class Method, std::size_t... Index, class... Tags>
struct SlotInvoker<Impl, Method, std::index_sequence<Index...>, Tags...> {
    static ExceptionCode invoke(Impl* object, typename Tags::Abi... args) {
        [[maybe_unused]] std::tuple<typename Tags::Local...> locals(Tags::adopt(args)...);
        if ((Tags::isNull(args) || ...)) return Codes::Pointer;
        try {
            Method::call(*object, Tags::implArg(std::get<Index>(locals))...);
            (Tags::publish(std::get<Index>(locals), args), ...);
            return Codes::Ok;
        } catch (...) {
            return handleRemapException(object);
        }
    }
};

// Adapters of the interfaces of one Implements list.
template <class Impl, class List, class Controller>
struct RemapThunks {
    static List* list(void* self) { return static_cast<List*>(static_cast<RemapPatch*>(self)->owner); }
    static Impl* object(void* self) { return static_cast<Impl*>(list(self)); }
    static Controller* controller(void* self) { return list(self); }

    static ExceptionCode queryInterface(void* self, const InterfaceID* id, void** out) {
        return controller(self)->QueryInterface(*id, out);
    }
    static uint32_t addRef(void* self) { return controller(self)->addRef(); }
    static uint32_t release(void* self) noexcept { return controller(self)->release(); }

    template <class Method, class... Tags>
    static ExceptionCode slot(void* self, typename Tags::Abi... args) {
        return SlotInvoker<Impl, Method, std::index_sequence_for<Tags...>, Tags...>::invoke(object(self), args...);
    }
};

// The IInterface and IExceptionData faces that every domain of every object has.
template <int N>
struct ControllerThunks {
    static LifeTimeController<N>* controller(void* self) {
        return static_cast<LifeTimeController<N>*>(static_cast<RemapPatch*>(self)->owner);
    }
    static ExceptionCode queryInterface(void* self, const InterfaceID* id, void** out) {
        return controller(self)->QueryInterface(*id, out);
    }
    static uint32_t addRef(void* self) { return controller(self)->addRef(); }
    static uint32_t release(void* self) noexcept { return controller(self)->release(); }

    static ExceptionCode getMessage(void*, ArrayOutMarshaler::Intermediate out) {
        try {
            const std::string& message = LifetimeControllerBase::getExceptionContext();
            marshalOut(out, message.data(), static_cast<uint32_t>(message.size()));
            return Codes::Ok;
        } catch (...) {
            return Codes::Fail;
        }
    }
    static ExceptionCode setMessage(void*, ArrayInMarshaler<char>::Intermediate text) {
        try {
            LifetimeControllerBase::getExceptionContext().assign(text.data, text.count);
            return Codes::Ok;
        } catch (...) {
            return Codes::Fail;
        }
    }

    static constexpr IInterface::Table interfaceTable() {
        IInterface::Table table{};
        IInterface::fillTable<ControllerThunks>(table);
        return table;
    }
    static constexpr IExceptionData::Table exceptionDataTable() {
        IExceptionData::Table table{};
        table.QueryInterface = &queryInterface;
        table.getMessage = &getMessage;
        table.setMessage = &setMessage;
        return table;
    }
    static constexpr IInterface::Table interface = interfaceTable();
    static constexpr IExceptionData::Table exceptionData = exceptionDataTable();
};

}  // namespace Details

template <int N>
LifeTimeController<N>::LifeTimeController() noexcept {
    _interfaceContainer.patch = {&Details::ControllerThunks<N>::interface, this};
    _interfaceContainer.answers = &IInterface::answers;
    _interfaceContainer.addRef = true;
    link(_interfaceContainer);
    _exceptionDataContainer.patch = {&Details::ControllerThunks<N>::exceptionData, this};
    _exceptionDataContainer.answers = &IExceptionData::answers;
    _exceptionDataContainer.addRef = false;
    link(_exceptionDataContainer);
}

// The interfaces that Impl answers in the domain of Controller (InterfacedObject or
// LifeTimeController<N>), in declaration order; a walk meets the last declared first.
template <class Impl, class Controller, class... Interfaces>
class Implements : public virtual Controller {
public:
    using Domain = LifeTimeController<Controller::domain>;

    Implements(const Implements&) = delete;
    Implements& operator=(const Implements&) = delete;

protected:
    Implements() noexcept {
        std::size_t k = 0;
        (bind<Interfaces>(_containers[k++]), ...);
    }

private:
    using Thunks = Details::RemapThunks<Impl, Implements, Domain>;

    template <class I>
    void bind(Details::RemapContainer& container) noexcept {
        container.patch = {&Details::RemapTable<I, Thunks>::table, this};
        container.answers = &I::answers;
        container.addRef = true;
        static_cast<Domain*>(this)->link(container);
    }

    std::array<Details::RemapContainer, sizeof...(Interfaces)> _containers{};
};

// An owning reference to a contract object in domain N.
template <class T, int N = 0>
class ObjectPtr {
public:
    ObjectPtr() noexcept = default;
    template <class... A>
    static ObjectPtr create(A&&... args) {
        return adopt(new T(std::forward<A>(args)...));
    }
    // A new reference to an object that the caller already holds in another way.
    static ObjectPtr share(T* object) noexcept {
        if (object != nullptr) domain(object)->addRef();
        return ObjectPtr(object);
    }
    ObjectPtr(const ObjectPtr& other) noexcept : ObjectPtr(share(other._object)) {}
    ObjectPtr(ObjectPtr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    ObjectPtr& operator=(ObjectPtr other) noexcept {
        std::swap(_object, other._object);
        return *this;
    }
    ~ObjectPtr() { reset(); }

    void reset() noexcept {
        if (T* object = std::exchange(_object, nullptr)) domain(object)->release();
    }
    T* get() const noexcept { return _object; }
    T* operator->() const noexcept { return _object; }
    T& operator*() const noexcept { return *_object; }
    explicit operator bool() const noexcept { return _object != nullptr; }

    // A counted reference of interface I of this domain (empty when not answered).
    template <class I>
    I as() const noexcept {
        return _object != nullptr ? domain(_object)->template queryInterface<I>() : I();
    }

private:
    explicit ObjectPtr(T* object) noexcept : _object(object) {}
    static ObjectPtr adopt(T* object) noexcept {
        domain(object)->addRef();
        return ObjectPtr(object);
    }
    static LifeTimeController<N>* domain(T* object) noexcept { return object; }

    T* _object = nullptr;
};

}  // namespace Kestrovanix::InterfaceContract

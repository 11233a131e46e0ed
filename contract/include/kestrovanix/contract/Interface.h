#pragma once
// The two faces of every contract interface, generated from one declaration:
//  - I::VMT, the function-table face: a pointer to a table of C functions, each taking the
//    interface pointer first; slots 0-2 QueryInterface, AddRef, Release, then the methods of
//    the base interfaces, then the interface's own, in declaration order;
//  - I, the client wrapper: exactly one pointer; its methods call the slot and throw
//    Exception for a non-zero code.
// The callee-side adapter (Object.h) fills the same table from the same declaration.
//
//   KX_INTERFACE(IDeviceFilter, InterfaceContract::IInterface, "9E6BDB45-E7CB-4F46-A5EE-CE7353A734C9",
//       (addUsbDevice, In<UsbDeviceFilter>),
//       (getIpDevice, In<uint32_t>, OutString));

#include <kestrovanix/contract/ExceptionCode.h>
#include <kestrovanix/contract/ForEach.h>
#include <kestrovanix/contract/InterfaceID.h>
#include <kestrovanix/contract/Parameters.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Kestrovanix::InterfaceContract {

namespace Details {
template <class... Tags>
using SlotFn = ExceptionCode (*)(void* self, typename Tags::Abi...);

template <class... Tags>
struct ClientCall {
    template <class Fn, class... A>
    static ExceptionCode call(Fn fn, void* self, A&&... args) {
        return fn(self, Tags::toAbi(std::forward<A>(args))...);
    }
};
}  // namespace Details

// The uncounted root. Also the home of the parameter tags, so that declarations in any
// namespace find them through the wrapper's base.
class IUnsafe {
public:
    struct Table {
        ExceptionCode (*QueryInterface)(void* self, const InterfaceID* id, void** out);
    };
    struct VMT {
        const Table* table;
    };
    static constexpr InterfaceID iid = InterfaceID::parse("FFFFFFFF-FFFF-FFFF-0C00-000000000064");

    template <class T>
    using In = Parameters::In<T>;
    template <class T>
    using InRef = Parameters::InRef<T>;
    template <class T>
    using Out = Parameters::Out<T>;
    template <class T>
    using InOut = Parameters::InOut<T>;
    template <class T>
    using InArray = Parameters::InArray<T>;
    template <class T>
    using OutArray = Parameters::OutArray<T>;
    using InString = Parameters::InString;
    using OutString = Parameters::OutString;
    template <class J>
    using InItf = Parameters::InItf<J>;
    template <class J>
    using OutItf = Parameters::OutItf<J>;
    template <class J>
    using InOutItf = Parameters::InOutItf<J>;

    constexpr IUnsafe() noexcept = default;

    explicit operator bool() const noexcept { return _ptr != nullptr; }
    void* raw() const noexcept { return _ptr; }
    void** rawSlot() noexcept { return &_ptr; }

    // Returns when code is 0; otherwise throws Exception with the callee's message for this
    // thread, read through its IExceptionData.
    void handleExceptionCode(ExceptionCode code) const;

    // An empty J when the object does not answer J; never throws.
    template <class J>
    J queryInterface() const noexcept {
        if (_ptr == nullptr) return J();
        void* out = nullptr;
        if (QueryInterface(J::iid, &out) != Codes::Ok || out == nullptr) return J();
        return J::attach(out);
    }
    ExceptionCode QueryInterface(const InterfaceID& id, void** out) const noexcept {
        return static_cast<VMT*>(_ptr)->table->QueryInterface(_ptr, &id, out);
    }

    static bool answers(const InterfaceID& id) noexcept { return id == iid; }
    template <class Thunks>
    static constexpr void fillTable(Table& table) {
        table.QueryInterface = &Thunks::queryInterface;
    }
    static void addRefRaw(void*) noexcept {}
    static void releaseRaw(void*) noexcept {}

protected:
    void requireObject() const {
        if (_ptr == nullptr) throw Exception(Codes::Pointer, "call through an empty interface reference");
    }
    void* _ptr = nullptr;
};

// The counted root: copying adds a reference, destruction and reassignment release.
class IInterface : public IUnsafe {
public:
    struct Table : IUnsafe::Table {
        uint32_t (*AddRef)(void* self);
        uint32_t (*Release)(void* self);
    };
    struct VMT {
        const Table* table;
    };
    static constexpr InterfaceID iid = InterfaceID::parse("00000000-0000-0000-C000-000000000046");

    IInterface() noexcept = default;
    IInterface(const IInterface& other) noexcept : IUnsafe(other) { addRefRaw(_ptr); }
    IInterface(IInterface&& other) noexcept { _ptr = std::exchange(other._ptr, nullptr); }
    IInterface& operator=(const IInterface& other) noexcept {
        addRefRaw(other._ptr);
        releaseRaw(std::exchange(_ptr, other._ptr));
        return *this;
    }
    IInterface& operator=(IInterface&& other) noexcept {
        if (this != &other) releaseRaw(std::exchange(_ptr, std::exchange(other._ptr, nullptr)));
        return *this;
    }
    ~IInterface() { releaseRaw(_ptr); }

    static IInterface attach(void* raw) noexcept {
        IInterface ref;
        ref._ptr = raw;
        return ref;
    }
    // Gives up the held reference without releasing it.
    void* detach() noexcept { return std::exchange(_ptr, nullptr); }
    void reset() noexcept { releaseRaw(std::exchange(_ptr, nullptr)); }

    static bool answers(const InterfaceID& id) noexcept { return id == iid || IUnsafe::answers(id); }
    template <class Thunks>
    static constexpr void fillTable(Table& table) {
        IUnsafe::fillTable<Thunks>(table);
        table.AddRef = &Thunks::addRef;
        table.Release = &Thunks::release;
    }
    static void addRefRaw(void* raw) noexcept {
        if (raw != nullptr) static_cast<VMT*>(raw)->table->AddRef(raw);
    }
    static void releaseRaw(void* raw) noexcept {
        if (raw != nullptr) static_cast<VMT*>(raw)->table->Release(raw);
    }
};

static_assert(sizeof(IInterface) == sizeof(void*));
static_assert(sizeof(IInterface::Table) == 3 * sizeof(void*));

}  // namespace Kestrovanix::InterfaceContract

#define KX_DETAIL_SLOT_FIELD(slot) KX_DETAIL_SLOT_FIELD_I slot
#define KX_DETAIL_SLOT_FIELD_I(name, ...) ::Kestrovanix::InterfaceContract::Details::SlotFn<__VA_ARGS__> name;

#define KX_DETAIL_SLOT_FILL(slot) KX_DETAIL_SLOT_FILL_I slot
#define KX_DETAIL_SLOT_FILL_I(name, ...) table.name = &Thunks::template slot<name##_Method __VA_OPT__(, ) __VA_ARGS__>;

#define KX_DETAIL_SLOT_CLIENT(slot) KX_DETAIL_SLOT_CLIENT_I slot
#define KX_DETAIL_SLOT_CLIENT_I(name, ...)                                                                  \
    struct name##_Method {                                                                                  \
        template <class Object, class... A>                                                                 \
        static void call(Object& object, A&&... args) {                                                     \
            object.name(std::forward<A>(args)...);                                                          \
        }                                                                                                   \
    };                                                                                                      \
    template <class... A>                                                                                   \
    void name(A&&... args) const {                                                                          \
        this->requireObject();                                                                              \
        this->handleExceptionCode(::Kestrovanix::InterfaceContract::Details::ClientCall<__VA_ARGS__>::call( \
            get()->table->name, this->_ptr, std::forward<A>(args)...));                                     \
    }

// Declares interface Name deriving BaseName, identified by IdText, with the given slots, each
// written (method, parameter tags...).
#define KX_INTERFACE(Name, BaseName, IdText, ...)                                               \
    class Name : public BaseName {                                                              \
    public:                                                                                     \
        using Base = BaseName;                                                                  \
        static constexpr ::Kestrovanix::InterfaceContract::InterfaceID iid =                    \
            ::Kestrovanix::InterfaceContract::InterfaceID::parse(IdText);                       \
        struct Table : Base::Table {                                                            \
            KX_FOR_EACH(KX_DETAIL_SLOT_FIELD, __VA_ARGS__)                                      \
        };                                                                                      \
        struct VMT {                                                                            \
            const Table* table;                                                                 \
        };                                                                                      \
        static Name attach(void* raw) noexcept {                                                \
            Name ref;                                                                           \
            ref._ptr = raw;                                                                     \
            return ref;                                                                         \
        }                                                                                       \
        /* A new reference to an object the caller only borrows. */                             \
        static Name share(void* raw) noexcept {                                                 \
            Base::addRefRaw(raw);                                                               \
            return attach(raw);                                                                 \
        }                                                                                       \
        VMT* get() const noexcept { return static_cast<VMT*>(this->_ptr); }                     \
        static bool answers(const ::Kestrovanix::InterfaceContract::InterfaceID& id) noexcept { \
            return id == iid || Base::answers(id);                                              \
        }                                                                                       \
        template <class Thunks>                                                                 \
        static constexpr void fillTable([[maybe_unused]] Table& table) {                        \
            Base::template fillTable<Thunks>(table);                                            \
            KX_FOR_EACH(KX_DETAIL_SLOT_FILL, __VA_ARGS__)                                       \
        }                                                                                       \
        KX_FOR_EACH(KX_DETAIL_SLOT_CLIENT, __VA_ARGS__)                                         \
    };                                                                                          \
    static_assert(sizeof(Name) == sizeof(void*), "a client wrapper is exactly one pointer")

namespace Kestrovanix::InterfaceContract {

// Answered by every object without a reference; reads and writes the per-thread message of
// the deliverable that holds the object.
KX_INTERFACE(IExceptionData, IUnsafe, "97122FF5-CEAA-4C40-9627-12AAB74A5DAF", (getMessage, OutString),
             (setMessage, InString));

inline void IUnsafe::handleExceptionCode(ExceptionCode code) const {
    if (code == Codes::Ok) return;
    std::string message;
    void* data = nullptr;
    if (_ptr != nullptr && QueryInterface(IExceptionData::iid, &data) == Codes::Ok && data != nullptr) {
        auto* face = static_cast<IExceptionData::VMT*>(data);
        ExceptionCode readCode = face->table->getMessage(data, Parameters::OutString::toAbi(message));
        // A message that cannot be read is reported with the reading code, never by recursing.
        if (readCode != Codes::Ok) throw Exception(readCode, std::string());
    }
    throw Exception(code, std::move(message));
}

}  // namespace Kestrovanix::InterfaceContract

#pragma once
// How each kind of slot parameter crosses the contract. Every tag names its binary form (Abi),
// how the client wrapper produces it (toAbi), and how the callee adapter holds it during the
// call (Local: adopt, implArg) and hands results back (publish).
//
// Callee side: in-interfaces are adopted first, without throwing, so the reference the caller
// added for the call is released on every path. Outputs are published only after the
// implementation returned without throwing.

#include <kestrovanix/contract/ExceptionCode.h>
#include <kestrovanix/contract/LongBool.h>
#include <kestrovanix/contract/Marshal.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrovanix::InterfaceContract::Parameters {

// Scalar or plain record, by value.
template <class T>
struct In {
    using Abi = T;
    using Client = T;
    using Local = T;
    static Abi toAbi(Client value) noexcept { return value; }
    static Local adopt(Abi value) noexcept { return value; }
    static const T& implArg(Local& local) noexcept { return local; }
    static bool isNull(const Abi&) noexcept { return false; }
    static void publish(Local&, Abi) noexcept {}
};

// Plain record passed by const reference (a pointer at the binary level).
template <class T>
struct InRef {
    using Abi = const T*;
    using Client = const T&;
    using Local = const T*;
    static Abi toAbi(Client value) noexcept { return &value; }
    static Local adopt(Abi value) noexcept { return value; }
    static const T& implArg(Local& local) noexcept { return *local; }
    static bool isNull(Abi value) noexcept { return value == nullptr; }
    static void publish(Local&, Abi) noexcept {}
};

// Scalar or plain record out, written on success only.
template <class T>
struct Out {
    using Abi = T*;
    using Client = T&;
    using Local = T;
    static Abi toAbi(Client value) noexcept { return &value; }
    static Local adopt(Abi) noexcept { return T{}; }
    static T& implArg(Local& local) noexcept { return local; }
    static bool isNull(Abi value) noexcept { return value == nullptr; }
    static void publish(Local& local, Abi target) noexcept { *target = local; }
};

// Plain record the callee may update: it starts from the caller's value, so an operation
// that decides not to write it leaves the caller's value as it was.
template <class T>
struct InOut {
    using Abi = T*;
    using Client = T&;
    using Local = T;
    static Abi toAbi(Client value) noexcept { return &value; }
    static Local adopt(Abi value) noexcept { return value != nullptr ? *value : T{}; }
    static T& implArg(Local& local) noexcept { return local; }
    static bool isNull(Abi value) noexcept { return value == nullptr; }
    static void publish(Local& local, Abi target) noexcept { *target = local; }
};

template <class T>
struct InArray {
    using Abi = typename Details::ArrayInMarshaler<T>::Intermediate;
    using Client = std::span<const T>;
    using Local = std::span<const T>;
    static Abi toAbi(Client items) noexcept { return Details::ArrayInMarshaler<T>::of(items); }
    static Local adopt(Abi items) noexcept { return items.count > 0 ? Local(items.data, items.count) : Local(); }
    static Local implArg(Local& local) noexcept { return local; }
    static bool isNull(const Abi& items) noexcept { return items.data == nullptr && items.count > 0; }
    static void publish(Local&, const Abi&) noexcept {}
};

template <class T>
struct OutArray {
    using Abi = Details::ArrayOutMarshaler::Intermediate;
    using Client = std::vector<T>&;
    using Local = std::vector<T>;
    static Abi toAbi(Client items) noexcept { return Details::vectorOut(items); }
    static Local adopt(const Abi&) noexcept { return {}; }
    static Local& implArg(Local& local) noexcept { return local; }
    static bool isNull(const Abi& items) noexcept { return items.setSize == nullptr; }
    static void publish(Local& local, const Abi& target) {
        Details::marshalOut(target, local.data(), static_cast<uint32_t>(local.size()));
    }
};

// Strings cross as arrays of char without terminator.
struct InString {
    using Abi = Details::ArrayInMarshaler<char>::Intermediate;
    using Client = std::string_view;
    using Local = std::string_view;
    static Abi toAbi(Client text) noexcept { return {text.data(), static_cast<uint32_t>(text.size())}; }
    static Local adopt(Abi text) noexcept { return text.count > 0 ? Local(text.data, text.count) : Local(); }
    static Local implArg(Local& local) noexcept { return local; }
    static bool isNull(const Abi& text) noexcept { return text.data == nullptr && text.count > 0; }
    static void publish(Local&, const Abi&) noexcept {}
};

struct OutString {
    using Abi = Details::ArrayOutMarshaler::Intermediate;
    using Client = std::string&;
    using Local = std::string;
    static Abi toAbi(Client text) noexcept { return Details::stringOut(text); }
    static Local adopt(const Abi&) noexcept { return {}; }
    static Local& implArg(Local& local) noexcept { return local; }
    static bool isNull(const Abi& text) noexcept { return text.setSize == nullptr; }
    static void publish(Local& local, const Abi& target) {
        Details::marshalOut(target, local.data(), static_cast<uint32_t>(local.size()));
    }
};

// Interface in: the caller adds one reference for the call and the callee takes it over.
template <class J>
struct InItf {
    using Abi = void*;
    using Client = const J&;
    using Local = J;
    static Abi toAbi(Client ref) noexcept {
        J::addRefRaw(ref.raw());
        return ref.raw();
    }
    static Local adopt(Abi raw) noexcept { return J::attach(raw); }
    static Local& implArg(Local& local) noexcept { return local; }
    static bool isNull(Abi) noexcept { return false; }
    static void publish(Local&, Abi) noexcept {}
};

// Interface out: the address of the caller's wrapper, which is exactly one pointer.
template <class J>
struct OutItf {
    using Abi = void**;
    using Client = J&;
    using Local = J;
    static Abi toAbi(Client ref) noexcept {
        ref = J();  // callers clear the wrapper before the call
        return ref.rawSlot();
    }
    static Local adopt(Abi) noexcept { return J(); }
    static Local& implArg(Local& local) noexcept { return local; }
    static bool isNull(Abi slot) noexcept { return slot == nullptr; }
    static void publish(Local& local, Abi slot) noexcept {
        void* previous = *slot;
        *slot = local.detach();
        J::releaseRaw(previous);
    }
};

// Interface in-out: the caller's wrapper stays as it was unless the callee stores another
// reference in it (and only on success, as an out).
template <class J>
struct InOutItf {
    using Abi = void**;
    using Client = J&;
    using Local = J;
    static Abi toAbi(Client ref) noexcept { return ref.rawSlot(); }
    static Local adopt(Abi slot) noexcept { return slot != nullptr ? J::share(*slot) : J(); }
    static Local& implArg(Local& local) noexcept { return local; }
    static bool isNull(Abi slot) noexcept { return slot == nullptr; }
    static void publish(Local& local, Abi slot) noexcept { OutItf<J>::publish(local, slot); }
};

}  // namespace Kestrovanix::InterfaceContract::Parameters

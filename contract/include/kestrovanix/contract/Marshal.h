#pragma once
// How arrays and strings cross the contract: an input is lent as pointer and count; an output
// is written into the caller's own container through a sizing function the caller supplies,
// so memory is always allocated by the deliverable that owns it.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Kestrovanix::InterfaceContract::Details {

template <class T>
struct ArrayInMarshaler {
    struct Intermediate {
        const T* data;
        uint32_t count;
    };
    static Intermediate of(std::span<const T> items) { return {items.data(), static_cast<uint32_t>(items.size())}; }
};

struct ArrayOutMarshaler {
    struct Intermediate {
        void* target;
        void* (*setSize)(void* target, uint32_t count);
    };
};

struct PodArrayAccess {
    static void* setStringSizeDelegate(void* target, uint32_t count) {
        auto& text = *static_cast<std::string*>(target);
        text.resize(count);
        return count > 0 ? text.data() : nullptr;
    }
    template <class T>
    static void* setVectorSizeDelegate(void* target, uint32_t count) {
        auto& items = *static_cast<std::vector<T>*>(target);
        items.resize(count);
        return count > 0 ? items.data() : nullptr;
    }
};

// Callee side: size the caller's container once, then copy.
template <class T>
void marshalOut(const ArrayOutMarshaler::Intermediate& out, const T* items, uint32_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    void* storage = out.setSize(out.target, count);
    if (storage != nullptr && count > 0) std::memcpy(storage, items, sizeof(T) * count);
}

template <class T>
ArrayOutMarshaler::Intermediate vectorOut(std::vector<T>& items) {
    return {&items, &PodArrayAccess::setVectorSizeDelegate<T>};
}
inline ArrayOutMarshaler::Intermediate stringOut(std::string& text) {
    return {&text, &PodArrayAccess::setStringSizeDelegate};
}

static_assert(std::is_trivially_copyable_v<ArrayInMarshaler<char>::Intermediate>);
static_assert(std::is_trivially_copyable_v<ArrayOutMarshaler::Intermediate>);

}  // namespace Kestrovanix::InterfaceContract::Details

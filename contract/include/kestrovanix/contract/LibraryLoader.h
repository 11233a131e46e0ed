#pragma once
// Binding a library by path, and the exported entry point every library defines.

#include <kestrovanix/contract/Object.h>
#include <kestrovanix/contract/Runtime.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace Kestrovanix::InterfaceContract {

KX_INTERFACE(ILibraryUnloader, IInterface, "9154EDF5-09E7-45A7-99D9-6380659FA6F2", (unloadLibrary));

// C entry point of every library: (unloader or null, out) -> code.
using LibraryEntryPoint = ExceptionCode (*)(void* unloader, void** out);

template <class T>
class Library : public Implements<Library<T>, InterfacedObject, ILibraryUnloader> {
public:
    // Libraries stay loaded for the life of the process.
    virtual void unloadLibrary() {}
};

template <class T>
class LibraryLoader : public Library<T> {
public:
    explicit LibraryLoader(const char* path) : _handle(dlopen(path, RTLD_LAZY)) {}
    // The file is never closed.
    ~LibraryLoader() override = default;

    virtual void unloadLibraryImpl() {}
    virtual LibraryEntryPoint getEntryPoint() {
        if (_handle == nullptr) return nullptr;
        return reinterpret_cast<LibraryEntryPoint>(dlsym(_handle, "getLibraryInterface"));
    }

private:
    void* _handle;
};

// Interface T of the library at path; empty when the file, its entry point or the interface
// is missing, or when the entry point fails. Nothing is thrown or logged.
template <class T>
T getLibraryInterface(const char* path) noexcept {
    try {
        auto loader = ObjectPtr<LibraryLoader<T>>::create(path);
        LibraryEntryPoint entry = loader->getEntryPoint();
        if (entry == nullptr) return T();
        void* raw = nullptr;
        if (entry(nullptr, &raw) != Codes::Ok || raw == nullptr) return T();
        return IInterface::attach(raw).template queryInterface<T>();
    } catch (...) {
        return T();
    }
}

struct PathResolver {
    // The folder, with a trailing "/", of the library file that holds this code, as it was
    // opened (a library opened by a relative path gives a relative folder).
    static std::string getCurrentModulePath() {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&PathResolver::getCurrentModulePath), &info) == 0) {
            const char* error = dlerror();
            throw std::runtime_error(std::string("dladdr failed") + (error != nullptr ? error : ""));
        }
        std::string file = info.dli_fname != nullptr ? info.dli_fname : "";
        if (file.empty()) throw std::runtime_error("module path == \"\"");
        for (size_t i = file.size() - 1; i >= 1; --i) {
            if (file[i] == '/') return file.substr(0, i + 1);
        }
        throw std::runtime_error("no parent path: " + file);
    }
};

namespace Details {

// Hands out a new library object's face I; a non-null unloader is released at once (libraries
// never unload themselves). A null out-pointer gives 0x80004003.
template <class LibraryObject, class I>
ExceptionCode libraryEntry(void* unloader, void** out) noexcept {
    IInterface::releaseRaw(unloader);
    if (out == nullptr) return Codes::Pointer;
    try {
        I face = ObjectPtr<LibraryObject>::create().template as<I>();
        void* previous = *out;
        *out = face.detach();
        IInterface::releaseRaw(previous);
        return Codes::Ok;
    } catch (...) {
        return handleRemapException(static_cast<LibraryObject*>(nullptr));
    }
}

}  // namespace Details
}  // namespace Kestrovanix::InterfaceContract

// Defines the exported C entry point of a library whose root object is LibraryObject,
// handed out through its interface I.
#define KX_LIBRARY_ENTRY_POINT(LibraryObject, I)                                                             \
    extern "C" KX_EXPORT ::Kestrovanix::InterfaceContract::ExceptionCode getLibraryInterface(void* unloader, \
                                                                                             void** out) {   \
        return ::Kestrovanix::InterfaceContract::Details::libraryEntry<LibraryObject, I>(unloader, out);     \
    }

/*
 * Binds the shared library under test in two ways: the loader template gives a new library object,
 * while dlopen and dlsym give the logger exports. Binding failures become std::runtime_error, and
 * a contract call's Exception becomes a code and message pair that tests can compare.
 */
#include "DeviceNetworkLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace DeviceNetworkTest {

ILibrary loadLibrary() {
    ILibrary library = getLibraryInterface<ILibrary>(LibraryPath);
    if (!library) throw std::runtime_error(std::string("cannot bind ") + LibraryPath);
    return library;
}

namespace {
template <class F>
F symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(address);
}
}  // namespace

const LogFactory& logFactory() {
    // The function-local static resolves the exports once, and the handle is not closed here, so
    // the stored pointers keep pointing into a loaded library.
    static const LogFactory factory = [] {
        void* handle = dlopen(LibraryPath, RTLD_NOW);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        return LogFactory{symbol<decltype(&getLog)>(handle, "getLog"),
                          symbol<decltype(&setLogConstructor)>(handle, "setLogConstructor"),
                          symbol<LogConstructor>(handle, "DefaultLogConstructor")};
    }();
    return factory;
}

std::pair<ExceptionCode, std::string> callResult(const std::function<void()>& call) {
    try {
        call();
        return {Codes::Ok, {}};
    } catch (const Exception& e) {
        return {e.code(), e.message()};
    }
}

}  // namespace DeviceNetworkTest

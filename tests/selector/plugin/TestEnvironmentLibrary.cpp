// A small environment plug-in for the selector's and the frame's tests.

#include "TestEnvironment.h"

#include <kestrovanix/environment/ZylEnvironmentConstructorGeneric.h>
#include <kestrovanix/environment/ZylEnvironmentLibrary.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace KxTest {
namespace {

// Asks the loader which shared object holds this function's own address. The plug-in is copied
// under two names, and internal linkage ties the address to the copy that is running, so the
// answer tells the copies apart.
std::string thisLibraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&thisLibraryFile), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("dladdr failed");
    }
    return info.dli_fname;
}

class TestEnvironment : public Implements<TestEnvironment, InterfacedObject, IEnvironment, ITestEnvironment> {
public:
    explicit TestEnvironment(std::string data) : _data(std::move(data)) {}

    // The data text picks the outcome: "fail:not here" throws with "not here", "invalid" throws a
    // standard exception, and "none" returns an empty pointer, which the caller sees as a failed
    // construction. The last two must match the whole text, while "fail:" is a prefix.
    static ObjectPtr<TestEnvironment> createInstance(const std::string& data) {
        if (data.starts_with(FailPrefix))
            throw Exception(Codes::NotImplemented, data.substr(std::string(FailPrefix).size()));
        if (data == InvalidData) throw std::invalid_argument(InvalidDataMessage);
        if (data == NothingMade) return {};
        return ObjectPtr<TestEnvironment>::create(data);
    }

    void isMutable(LongBool& mutableMarkers) { mutableMarkers = false; }
    void getMarkers(std::vector<vec3>& markers) { markers.assign(std::begin(TestMarkers), std::end(TestMarkers)); }
    // Strictly positive, so a ray at a right angle to up is rejected.
    void filterRay(vec3 up, vec3 ray, LongBool& accepted) { accepted = KestrovanixMath::dot(up, ray) > 0.0f; }

    // Ray k is marker k while there are markers; the pose sits at the first ray.
    void match(std::span<const vec3> rays, std::vector<MarkerIndex>& markers, KestrovanixMath::poseP3Q<float>& pose,
               LongBool& found) {
        // Results are appended without clearing the list. With two test markers, three rays add 0,
        // 1 and NoMarker.
        for (std::size_t k = 0; k < rays.size(); ++k) {
            markers.push_back(k < std::size(TestMarkers) ? static_cast<MarkerIndex>(k) : NoMarker);
        }
        pose = {};
        // The guard is needed because indexing an empty span is undefined; with no rays the pose
        // stays at its default and found is false.
        if (!rays.empty()) pose.position = rays[0];
        found = !rays.empty();
    }

    // Rays pointing away from the position's side match marker 0.
    void matchByPosition(std::span<const vec3> rays, vec3 position, std::vector<MarkerIndex>& markers) {
        // A product of zero counts as no match, so a position at the origin gives NoMarker for
        // every ray.
        for (const vec3& ray : rays) markers.push_back(KestrovanixMath::dot(ray, position) > 0.0f ? 0 : NoMarker);
    }

    void data(std::string& text) { text = _data; }
    void libraryFile(std::string& file) { file = thisLibraryFile(); }

private:
    std::string _data;
};

// ITestLibrary extends IEnvironmentConstructor, so one library object serves both the selector's
// creation call and the tests' question about the file.
class TestLibrary : public ZylEnvironmentConstructorGeneric<TestEnvironment>,
                    public Implements<TestLibrary, InterfacedObject, ITestLibrary> {
public:
    void libraryFile(std::string& file) { file = thisLibraryFile(); }
};

}  // namespace
}  // namespace KxTest

KX_ENVIRONMENT_LIBRARY_ENTRY_POINT(KxTest::TestLibrary, KxTest::ITestLibrary)

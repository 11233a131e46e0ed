/*
 * Builds the plug-in's data text, creates environments from it through a library interface and
 * reads their marker lists back, so that a test can write each step as one expression.
 */
#pragma once
// Shared pieces of the additional-markers tests.

#include "SelectorTestSupport.h"

#include <kestrovanix/additionalmarkers/ILibrary.h>
#include <kestrovanix/additionalmarkers/Serialization.h>

#include <string>
#include <vector>

namespace KxTest {

namespace AdditionalMarkers = Kestrovanix::Zyl::Environment::AdditionalMarkers;

inline const std::string AdditionalMarkersName = "KestrovanixZylEnvironmentAdditionalMarkers";
inline const std::string AdditionalMarkersFile = "lib" + AdditionalMarkersName + ".so";

// The data text of added markers over the environment of underlyingCode.
inline std::string additionalMarkersData(const std::vector<vec3>& markers, const std::string& underlyingCode) {
    namespace Record = AdditionalMarkers::Serialization;
    Record::SerializationVersion0 record;
    for (const vec3& m : markers) record.get<Record::additionalMarkers>().emplace_back(m.x(), m.y(), m.z());
    // Holds the whole underlying code, plug-in name and "~" included, not just Base64 text.
    // Encoding the record then adds one Base64 layer for each level of nesting.
    record.get<Record::underlyingEnvironmentBase64>() = underlyingCode;
    return KestrovanixSerialization::Base64Converter::encode(Record::Record::serialize(record));
}

// A failure of createEnvironment leaves here as an exception, which the failure tests catch
// through failureOf.
inline IEnvironment createWith(const IEnvironmentConstructor& library, const std::string& data) {
    IEnvironment environment;
    library.createEnvironment(std::string_view(data), environment);
    return environment;
}

inline std::vector<vec3> markersOf(const IEnvironment& environment) {
    std::vector<vec3> markers;
    environment.getMarkers(markers);
    return markers;
}

}  // namespace KxTest

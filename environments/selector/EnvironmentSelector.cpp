/*
 * Splits an environment code into a constructor name and its data text, and joins the two again.
 * Codes without a separator are read as the older Base64 record and brought to the same pair.
 */
#include <kestrovanix/selector/EnvironmentSelector.h>

#include "ZylEnvironmentSerialization.h"

#include <kestrovanix/serialization/Base64Converter.h>

#include <stdexcept>

namespace Kestrovanix::Zyl::EnvironmentSelector {

namespace {

std::pair<std::string, std::string> parseOlderForm(const std::string& code) {
    using namespace ZylEnvironmentSerialization;
    using KestrovanixSerialization::Base64Converter;
    const KestrovanixSerialization::Bytes bytes = Base64Converter::decode(code);
    const auto record = ZylEnvironmentSerialization::ZylEnvironmentSerialization::deserialize(bytes);
    const std::string& oldKind = record.get<kind>();
    // Every older code in use describes a horizontal grid.
    if (oldKind != "Rigid") {
        throw std::runtime_error("Failed to match new environment name for old environment kind == " + oldKind);
    }
    // The record holds raw data bytes, so they are encoded again to give callers text, as the
    // newer form does.
    return {HorizontalGridName, Base64Converter::encode(record.get<data>())};
}

}  // namespace

std::pair<std::string, std::string> parse(const std::string& code) {
    // The first "~" splits: "A~b~c" gives "A" and "b~c". Names therefore must not contain "~",
    // while data may.
    const std::size_t separator = code.find('~');
    if (separator == std::string::npos) return parseOlderForm(code);
    return {code.substr(0, separator), code.substr(separator + 1)};
}

std::string build(const std::string& name, const std::string& data) {
    return name + "~" + data;
}

}  // namespace Kestrovanix::Zyl::EnvironmentSelector

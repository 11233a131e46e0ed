#include "kestrovanix/calibration/ZylGeometrySettingsSerialization.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrovanix::Zyl::GeometrySettings {

using namespace ZylGeometrySettingsSerialization;
using Values = ZylGeometrySettingsValues<double>;

namespace {

// Gathers the record's values in walk order, which is record order. The content holds
// exactly 442 doubles (its size is checked at compile time).
class ValueCollector {
public:
    void enterElement(const char*) {}
    void leaveElement() {}
    void visitPod(double value) { _values.at(_count++) = value; }
    Values values() const { return Values::fromArray(_values); }

private:
    Values::Array _values{};
    std::size_t _count = 0;
};

// The version is read first so that a short record of the right version is told apart
// from a record of another version, which keeps its own message.
void checkLength(std::span<const std::uint8_t> data) {
    KestrovanixSerialization::Cursor cursor(data);
    if (KestrovanixSerialization::UVarint<>::read(cursor) != ZylGeometrySettingsRecord::version) {
        return;
    }
    if (cursor.remaining() < ContentSize) {
        throw std::invalid_argument("GeometrySettings record: expected at least " +
                                    std::to_string(cursor.offset() + ContentSize) + " bytes, got " +
                                    std::to_string(data.size()));
    }
}

}  // namespace

Values deserializeGeometrySettings(std::span<const std::uint8_t> data) {
    checkLength(data);
    const ZylGeometrySettingsContent content = ZylGeometrySettingsRecord::deserialize(data);
    ValueCollector collector;
    content.visit(collector);
    return collector.values();
}

std::size_t serialize(const Values& values, std::uint8_t* out) {
    if (out != nullptr) {
        // Values are laid out in record order as little-endian doubles: the content's bytes.
        const Values::Array array = values.toArray();
        std::memcpy(out, array.data(), ContentSize);
    }
    return ContentSize;
}

KestrovanixSerialization::Bytes serializeGeometrySettings(const Values& values) {
    KestrovanixSerialization::Bytes record;
    KestrovanixSerialization::UVarint<>::write(ZylGeometrySettingsRecord::version, record);
    const std::size_t versionSize = record.size();
    record.resize(versionSize + serialize(values, nullptr));
    serialize(values, record.data() + versionSize);
    return record;
}

ZylGeometrySettingsContent toContent(const Values& values) {
    KestrovanixSerialization::Bytes content(ContentSize);
    serialize(values, content.data());
    KestrovanixSerialization::Cursor cursor(content);
    return ZylGeometrySettingsContent(cursor);
}

}  // namespace Kestrovanix::Zyl::GeometrySettings

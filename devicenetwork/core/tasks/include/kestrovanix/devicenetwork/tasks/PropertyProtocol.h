#pragma once
// The property task's messages: one set each way, laid out byte for byte as on the link.
// Answers carry no request id; they match requests by order alone.

#include <kestrovanix/contract/Contract.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrovanix::Container {

// A text of at most N bytes in an N-byte field, followed by one zero byte when shorter.
template <size_t N>
struct StaticString {
    std::array<char, N> bytes{};

    // The caller has checked the length (at most N bytes).
    static StaticString from(std::string_view text) {
        StaticString field;
        text.copy(field.bytes.data(), std::min(text.size(), N));
        return field;
    }
    // The bytes up to the first zero, or all N.
    std::string text() const {
        size_t length = 0;
        while (length < N && bytes[length] != '\0') ++length;
        return std::string(bytes.data(), length);
    }
};

}  // namespace Kestrovanix::Container

namespace Kestrovanix::DeviceNetwork::Property {
enum class AccessLevel : uint8_t { System = 0 };
}

namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager {

namespace Constants {
inline constexpr InterfaceContract::InterfaceID TaskID =
    InterfaceContract::InterfaceID::parse("EDA66E21-F84B-4D91-9E94-730F0A8225D8");
inline constexpr size_t KeySize = 32;
inline constexpr size_t PartSize = 128;
}  // namespace Constants

using Key = Container::StaticString<Constants::KeySize>;
using DataPart = std::array<char, Constants::PartSize>;
// 0: the device accepted the preceding message.
using Status = uint8_t;

struct Header {
    Key key;
    uint32_t size = 0;  // little-endian on the link
};
static_assert(sizeof(Key) == 32 && sizeof(DataPart) == 128);
static_assert(sizeof(Header) == 36 && offsetof(Header, size) == 32);

// Message ids: the method's index in its message set.
enum class HostToDeviceId : uint8_t { SetAccessLevel = 0, ReadKeyRequest, ReadRequest, Header, Data, DeleteRequest };
enum class DeviceToHostId : uint8_t { Status = 0, Header, Data, Key };

// Payload size of a message id; 0 for an id outside the set.
size_t hostToDeviceSize(uint8_t id);
size_t deviceToHostSize(uint8_t id);

void encodeHeader(const Header& header, uint8_t (&payload)[sizeof(Header)]);
Header decodeHeader(const uint8_t* payload);

KX_INTERFACE(IHostToDevice, InterfaceContract::IInterface, "83BB7AD1-8DA3-43CB-9BB9-653D3032C2F3",
             (setAccessLevel, In<Property::AccessLevel>), (readKeyRequest, In<uint32_t>), (readRequest, InRef<Key>),
             (header, InRef<Header>), (data, InRef<DataPart>), (deleteRequest, InRef<Key>));

KX_INTERFACE(IDeviceToHost, InterfaceContract::IInterface, "949CCB37-2660-4D0E-B5ED-B49D657FB293", (status, In<Status>),
             (header, InRef<Header>), (data, InRef<DataPart>), (key, InRef<Key>));

}  // namespace Kestrovanix::DeviceNetwork::Tasks::Default::PropertyManager

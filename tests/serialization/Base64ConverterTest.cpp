/*
 * Pins down the base64 converter: what decoding tolerates, what it refuses, and the single form
 * that encoding writes. Decoding accepts the standard and url-safe alphabets, even mixed, with or
 * without '=' fill. Encoding writes url-safe text without fill, so decoding and encoding again can
 * change the spelling but not the bytes.
 */
#include <kestrovanix/serialization/Base64Converter.h>

#include <kestrovanix/testsupport/Failure.h>

#include <gtest/gtest.h>

#include <random>

using namespace KestrovanixSerialization;

namespace {

std::string decodeError(const std::string& text) {
    return KxTest::thrownText<std::exception>([&] { Base64Converter::decode(text); });
}

}  // namespace

TEST(Base64Converter, DecodesBothAlphabetsWithAndWithoutFill) {
    // Leftover bits that do not fill a byte are dropped: "Q" carries 6 bits and gives nothing,
    // "QQ" carries 12 and gives 0x41. Fill ends its own group of four only, so "QQ==QUJD" goes on
    // decoding, and what follows '=' inside the group is not checked, as in "QQ=#".
    const std::pair<std::string, Bytes> cases[] = {
        {"", {}},
        {"Q", {}},
        {"QQ", {0x41}},
        {"QQ==", {0x41}},
        {"QUI", {0x41, 0x42}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        {"QUJDQ", {0x41, 0x42, 0x43}},
        {"QQ==QUJD", {0x41, 0x41, 0x42, 0x43}},
        {"Q=QQ", {}},
        {"QQ=#", {0x41}},
        {"-_-_", {0xFB, 0xFF, 0xBF}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"-/+_", {0xFB, 0xFF, 0xBF}},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(Base64Converter::decode(text), bytes) << text;
    }
}

TEST(Base64Converter, RefusesBadQuartets) {
    const std::string itemsCount =
        "KestrovanixSerialization error itemsCountToProcess <= ProcessingRawBufferBytesCount";
    // A group that begins with '=' fails on its count, any other foreign character on the
    // alphabet. The explicit length 4 keeps the zero byte inside the string.
    const std::pair<std::string, std::string> cases[] = {
        {"====", itemsCount},
        {"QUJD=QUJ", itemsCount},
        {"QU#D", "Wrong base64 string"},
        {"Q\xC3\xA9=", "Wrong base64 string"},
        {std::string("QU\0D", 4), "Wrong base64 string"},
        {"QUJD QUJ", "Wrong base64 string"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(decodeError(text), message) << text;
    }
}

TEST(Base64Converter, EncodesUrlSafeWithoutFill) {
    const std::pair<Bytes, std::string> cases[] = {
        {{}, ""},
        {{0x41}, "QQ"},
        {{0x41, 0x42}, "QUI"},
        {{0x41, 0x42, 0x43}, "QUJD"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xFF, 0xBF}, "-_-_"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Base64Converter::encode(bytes), text);
    }
}

TEST(Base64Converter, RoundTripsEveryLength) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 64; ++length) {
        Bytes bytes(length);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        const auto text = Base64Converter::encode(bytes);
        // This is 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
        EXPECT_EQ(text.size(), (4 * length + 2) / 3);
        EXPECT_EQ(Base64Converter::decode(text), bytes) << text;
    }
}

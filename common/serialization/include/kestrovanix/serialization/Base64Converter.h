/*
 * Converts record bytes to Base64 text and back, three bytes to four characters at a time.
 * Encoding picks characters from the standard alphabet and swaps the two that differ in the
 * URL-safe one; decoding undoes that swap before looking values up. Decoding first brings the text
 * to a multiple of four characters, which decodeQuartet depends on, then appends the bytes of each
 * quartet in order. Empty input gives empty output both ways.
 */
#pragma once

#include <kestrovanix/serialization/Cursor.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace KestrovanixSerialization {

// Base64 text of records. Writes the URL-safe alphabet without "="; reads both alphabets,
// mixed freely, with or without "=".
class Base64Converter {
public:
    static constexpr std::string_view LookupTableToChar =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    static Bytes decode(std::string text) {
        // Taken by value because it is padded in place. A single left-over character holds only 6
        // bits, less than a byte, so it is dropped; two or three left-over characters are filled
        // up with "=".
        switch (text.size() % QuartetSize) {
            case 1:
                text.pop_back();
                break;
            case 2:
                text += "==";
                break;
            case 3:
                text += "=";
                break;
            default:
                break;
        }
        Bytes out;
        out.reserve(text.size() / QuartetSize * 3);
        for (std::size_t start = 0; start < text.size(); start += QuartetSize) {
            decodeQuartet(std::string_view(text).substr(start, QuartetSize), out);
        }
        return out;
    }

    static std::string encode(std::span<const std::uint8_t> bytes) {
        std::string text;
        // Four characters per three bytes, rounded up: 1 byte gives 2 characters, 2 give 3 and 3
        // give 4.
        text.reserve((bytes.size() * 4 + 2) / 3);
        for (std::size_t start = 0; start < bytes.size(); start += 3) {
            const std::size_t count = std::min<std::size_t>(3, bytes.size() - start);
            const std::uint32_t b0 = bytes[start];
            const std::uint32_t b1 = count > 1 ? bytes[start + 1] : 0;
            const std::uint32_t b2 = count > 2 ? bytes[start + 2] : 0;
            // Missing bytes count as zero. The bytes 251, 255 give the sextets 62, 63, 60 and so
            // the text "-_8".
            const std::uint32_t sextets[4] = {b0 >> 2, (b0 & 3) << 4 | b1 >> 4, (b1 & 15) << 2 | b2 >> 6, b2 & 63};
            // One character more than there are bytes, which leaves out the sextets that would
            // only be padding.
            for (std::size_t index = 0; index <= count; ++index) {
                text += urlSafe(LookupTableToChar[sextets[index]]);
            }
        }
        return text;
    }

private:
    static constexpr std::size_t QuartetSize = 4;
    static constexpr std::int8_t NotInAlphabet = -1;

    // Built at compile time from LookupTableToChar, so both directions share one alphabet. "-" and
    // "_" are not in it; valueOf maps them to "+" and "/" first.
    static constexpr std::array<std::int8_t, 256> CharToValue = [] {
        std::array<std::int8_t, 256> table{};
        table.fill(NotInAlphabet);
        for (std::size_t index = 0; index < LookupTableToChar.size(); ++index) {
            table[static_cast<unsigned char>(LookupTableToChar[index])] = static_cast<std::int8_t>(index);
        }
        return table;
    }();

    static char urlSafe(char c) { return c == '+' ? '-' : c == '/' ? '_' : c; }

    static std::uint32_t valueOf(char c) {
        const char standard = c == '-' ? '+' : c == '_' ? '/' : c;
        // char is signed on x86 and unsigned on Arm: index through unsigned char on both.
        const std::int8_t value = CharToValue[static_cast<unsigned char>(standard)];
        if (value == NotInAlphabet) {
            throw std::runtime_error("Wrong base64 string");
        }
        return static_cast<std::uint32_t>(value);
    }

    // Characters up to the first "=" count; the ones after it are not looked at.
    static void decodeQuartet(std::string_view quartet, Bytes& out) {
        std::uint32_t c[QuartetSize] = {};
        std::size_t count = 0;
        while (count < QuartetSize && quartet[count] != '=') {
            c[count] = valueOf(quartet[count]);
            ++count;
        }
        // A quartet that starts with "=" carries no data and is an error, so "====" throws.
        if (count == 0) {
            throwError("itemsCountToProcess <= ProcessingRawBufferBytesCount");
        }
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(c[0] << 2 | c[1] >> 4),
                                       static_cast<std::uint8_t>((c[1] & 15) << 4 | c[2] >> 2),
                                       static_cast<std::uint8_t>((c[2] & 3) << 6 | c[3])};
        // Four characters yield three bytes, three yield two and two yield one; bits left over
        // from the last character are ignored.
        out.insert(out.end(), bytes, bytes + (count - 1));
    }
};

}  // namespace KestrovanixSerialization

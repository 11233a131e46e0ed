/*
 * Turns outside text into a bounded piece of one log line by choosing a cut first and escaping the
 * kept bytes afterwards. The limit counts input bytes, so escapes can make the result longer.
 */
#include "system/LogText.h"

namespace {

constexpr std::size_t kLoggedBytes = 256;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string Utils::sanitizeForLog(std::string_view text) {
    std::size_t kept = text.size();
    if (kept > kLoggedBytes) {
        // text[kept] is the first byte left out. With a two-byte character at 255 and 256, kept
        // steps back to 255 and drops it whole.
        kept = kLoggedBytes;
        while (kept > 0 && isContinuationByte(text[kept])) --kept;
    }
    std::string logged;
    logged.reserve(kept + 32);
    for (const char c : text.substr(0, kept)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            logged += "\\n";
        } else if (c == '\r') {
            logged += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            logged += fmt::format("\\x{:02x}", byte);
        } else {
            logged += c;
        }
    }
    if (kept < text.size()) logged += fmt::format("… ({} bytes)", text.size());
    return logged;
}

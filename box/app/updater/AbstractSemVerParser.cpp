/*
 * Scans a version text once, character by character, and passes each finished number or identifier
 * to block(). scan() sends a character to scanCore() or scanIdentifier() according to the current
 * block type, and endBlock() switches that type at a separator. "1.2.3-rc.1" yields the core
 * numbers 1, 2 and 3, then the pre-release identifiers "rc" and "1".
 */
#include "updater/AbstractSemVerParser.h"

namespace Kestrovanix {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Blocks are reported while scanning, so a false result can follow some block() calls: "1.2.x"
// reports 1 and 2 before it fails. Their data counts only when this returns true.
bool AbstractSemVerParser::scan(std::string_view text) {
    _state = ScanState();
    if (text.empty()) {
        return false;
    }
    for (; _state.index < text.size(); ++_state.index) {
        const bool accepted =
            _state.type == BlockType::Core ? scanCore(text[_state.index]) : scanIdentifier(text[_state.index]);
        if (!accepted) {
            return false;
        }
    }
    // One or two core numbers may end the text; the rest stay 0.
    if (_state.type == BlockType::Core) {
        ++_state.coreBlocks;
    }
    // A separator at the end leaves an empty block, as in "1.0." or "1.0.0-".
    if (_state.blockLength == 0) {
        return false;
    }
    block(_state.type, _state.blockStart, _state.blockLength, _state.isNumeric, _state.value);
    return true;
}

bool AbstractSemVerParser::scanCore(char c) {
    if (isDigit(c)) {
        extendNumber(c);
        return true;
    }
    if (c == '.') {
        if (++_state.coreBlocks == 3 || _state.blockLength == 0) {
            return false;
        }
        endBlock(BlockType::Core, BlockType::Core);
        return true;
    }
    if (c == '-' || c == '+') {
        // A suffix needs all three numbers before it: "1.2-rc" fails here.
        if (++_state.coreBlocks != 3 || _state.blockLength == 0) {
            return false;
        }
        endBlock(BlockType::Core, c == '-' ? BlockType::PreRelease : BlockType::Build);
        return true;
    }
    return false;
}

bool AbstractSemVerParser::scanIdentifier(char c) {
    if (isDigit(c)) {
        extendNumber(c);
        return true;
    }
    if (c == '-' || isAsciiLetter(c)) {
        ++_state.blockLength;
        // A single letter or '-' makes the whole identifier non-numeric; _state.value then
        // reflects only its digits.
        _state.isNumeric = false;
        return true;
    }
    if (_state.blockLength == 0) {
        return false;
    }
    if (c == '.') {
        endBlock(_state.type, _state.type);
        return true;
    }
    if (c == '+' && _state.type == BlockType::PreRelease) {
        endBlock(BlockType::PreRelease, BlockType::Build);
        return true;
    }
    return false;
}

void AbstractSemVerParser::endBlock(BlockType reported, BlockType next) {
    block(reported, _state.blockStart, _state.blockLength, _state.isNumeric, _state.value);
    _state.type = next;
    // The index still stands on the separator, so the next block starts one further.
    _state.blockStart = _state.index + 1;
    _state.blockLength = 0;
    _state.value = 0;
    _state.isNumeric = true;
}

void AbstractSemVerParser::extendNumber(char digit) {
    ++_state.blockLength;
    _state.value = _state.value * 10 + static_cast<unsigned int>(digit - '0');
}

}  // namespace Kestrovanix

#pragma once

#include <cstddef>
#include <string_view>

namespace Kestrovanix {

// Walks a version text and reports each of its identifiers through block(); what to do with them
// is the derived class's.
class AbstractSemVerParser {
public:
    enum class BlockType { Core = 0, PreRelease = 1, Build = 2 };

protected:
    ~AbstractSemVerParser() = default;

    // False at the first fault; the blocks reported before it stand.
    bool scan(std::string_view text);
    // Once per identifier, in text order. value is meaningful when isNumeric; it wraps at 2^32.
    virtual void block(BlockType type, std::size_t start, std::size_t length, bool isNumeric, unsigned int value) = 0;

private:
    bool scanCore(char c);
    bool scanIdentifier(char c);
    void endBlock(BlockType reported, BlockType next);
    void extendNumber(char digit);

    struct ScanState {
        BlockType type = BlockType::Core;
        std::size_t index = 0;  // of the next character
        std::size_t blockStart = 0;
        std::size_t blockLength = 0;
        unsigned int coreBlocks = 0;  // ended so far
        unsigned int value = 0;
        bool isNumeric = true;
    };
    ScanState _state;
};

}  // namespace Kestrovanix

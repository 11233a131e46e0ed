#pragma once

#include <cstddef>
#include <cstdint>

// Runs the record readers and the Base64 decoder on one input. Refusing the input is fine;
// returns false when something read back differently after writing it out again.
bool fuzzRecordReaders(const std::uint8_t* data, std::size_t size);

// Reads the input as a settings file's text. Refusing it is fine; returns false when settings that
// were read do not read back equal from the text written for them.
bool fuzzSettingsReader(const std::uint8_t* data, std::size_t size);

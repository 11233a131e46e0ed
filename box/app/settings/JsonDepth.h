#pragma once

#include <cstddef>
#include <string_view>

// The deepest nesting of arrays and objects that the box reads from outside; its own texts, the
// settings among them, nest four deep.
constexpr std::size_t maxJsonDepth = 32;

// Whether a JSON text nests arrays and objects deeper than maxJsonDepth, found by counting alone:
// a document built from it would take memory for every level. A text that is not JSON is not too
// deep; its parse says what is wrong with it.
bool jsonNestsTooDeep(std::string_view text);

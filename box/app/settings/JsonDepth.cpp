/*
 * Measures nesting with a SAX parse, whose callbacks keep a depth count instead of building a
 * document; a callback that returns false ends the parse.
 */
#include "settings/JsonDepth.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

// Counts the open arrays and objects and stops the parse at the first one too many.
class DepthCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    bool tooDeep() const { return _tooDeep; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Malformed text ends the parse here with _tooDeep still false, and without the exception that
    // an ordinary parse would throw.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open() {
        // 32 open levels pass and the 33rd returns false. The parse stops there, so no later
        // opening overwrites the flag.
        _tooDeep = ++_depth > maxJsonDepth;
        return !_tooDeep;
    }
    bool close() {
        --_depth;
        return true;
    }

    std::size_t _depth = 0;
    bool _tooDeep = false;
};

}  // namespace

bool jsonNestsTooDeep(std::string_view text) {
    DepthCounter counter;
    nlohmann::json::sax_parse(text.begin(), text.end(), &counter);
    return counter.tooDeep();
}

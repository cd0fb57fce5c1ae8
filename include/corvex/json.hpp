// The JSON text of the build-up record files, written and read exactly as
// Python's json module does it (json.dumps(..., indent=2) and json.loads):
// the same bytes out, the same values and the same syntax errors in, so
// files move freely between this module and any Python code that reads or
// writes them.
//
// Strings are UTF-8; a lone surrogate (which Python strings may hold, and
// "\ud800" escapes produce) is stored as its three-byte sequence, the form
// Python's "surrogatepass" error handler reads and writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex {

struct JsonValue {
    enum class Kind { Null, False, True, Integer, Number, String, Array, Object };
    Kind kind = Kind::Null;
    double number = 0.0;  // Number
    std::string text;     // Integer: its decimal digits (with sign), as written; String
    std::vector<JsonValue> items;                             // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in order, repeats kept

    static JsonValue empty(Kind kind) { return {kind, 0.0, {}, {}, {}}; }  // null, a literal, [] or {}
    static JsonValue integer(std::string digits) { return {Kind::Integer, 0.0, std::move(digits), {}, {}}; }
    static JsonValue of(double x) { return {Kind::Number, x, {}, {}, {}}; }
    static JsonValue string(std::string s) { return {Kind::String, 0.0, std::move(s), {}, {}}; }
};

// Python's repr of a float: shortest round-trip digits, an exponent below
// 1e-4 and from 1e16 on ("1e-05", "1e+16"), otherwise a decimal with at
// least one fractional digit ("1.0"). JSON writes NaN and infinities as
// NaN, Infinity and -Infinity.
std::string python_float_text(double x);

// The text json.dumps(value, indent=2) writes: two spaces per level, items
// separated by "," and a newline, keys by ": ", strings escaped to ASCII.
std::string write_json(const JsonValue& value);

// A syntax error as json.loads reports it: the message and the position (in
// characters) of json.JSONDecodeError, or a nesting deeper than the caller
// allows (Python raises RecursionError there; `message` then names the
// container, "object" or "array").
struct JsonSyntaxError {
    std::string message;
    std::size_t position = 0;
    bool too_deep = false;
};

// The value of a whole text (valid UTF-8), or false with `error` set.
bool read_json(std::string_view text, std::size_t max_depth, JsonValue& out,
               JsonSyntaxError& error);

}  // namespace corvex

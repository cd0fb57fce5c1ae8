/*
 * Serialises a JsonValue tree as text laid out like Python's json.dumps with an indent of 2 and
 * ASCII escaping, and parses text back into such a tree, stopping where Python's json module stops
 * and giving its message and character position. Writing runs write_json, then write_value, which
 * recurses through arrays and objects and passes strings to write_string and doubles to
 * python_float_text. Reading runs read_json, then Reader::document, then value, which picks
 * string, number, constant or a nested array or object from the first byte. Integers keep their
 * source text both ways, so their size and digits are never changed. The first failure fills
 * Reader::error and every caller returns false at once.
 */
#include "corvex/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <limits>

namespace corvex {

// ---------------------------------------------------------------- writing

std::string python_float_text(double x) {
    // Python's json writes these three non-finite values as bare words, and the reader below
    // accepts the same words.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
    // Shortest round-trip digits d.ddd and the exponent E of d.ddd x 10^E.
    char buf[64];
    // With no precision given, scientific to_chars gives the shortest digits that round-trip, so
    // 1234.5 becomes "1.2345e+03" and 0.0 becomes "0e+00".
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    // The sign goes straight to the output, and the digit loop starts after it so the '-' is not
    // taken as a digit.
    std::string out = sci.front() == '-' ? "-" : "";
    std::string digits;
    for (std::size_t i = out.size(); i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so that sign is skipped; a '-' is kept and parsed
    // as part of the exponent.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // Python writes an exponent when the decimal point would sit more than
    // four places before the first digit or sixteen after it.
    const int point = exponent + 1;
    const auto n = static_cast<int>(digits.size());
    // Example: 1e-05 has exponent -5, so point is -4 and it stays "1e-05"; 1e16 has point 17, so
    // it becomes "1e+16".
    if (point <= -4 || point > 16) {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        const int a = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        // Python pads the exponent to at least two digits, as in e+05.
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (point <= 0) {
        // Example: 0.0001 gives digits "1" and point -3, so three zeros go after "0." and the
        // result is "0.0001".
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        // Whole numbers get zeros up to the point and then ".0": 100.0 is digits "1" with point 3,
        // so it gives "100.0", and 0.0 gives "0.0".
        out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
        // Example: digits "12345" with point 4 give "1234.5".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

namespace {

// The code point of the UTF-8 sequence at s[i] (surrogates included), and
// the index after it. Well-formed input is assumed.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte, and the masks keep the payload bits of that
    // lead byte. For example, C3 A9 gives (0x03 << 6) | 0x29, which is U+00E9.
    const int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    // The bound check stops the loop at the end of the text, while i still moves on by the full
    // length.
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

void append_u_escape(std::string& out, char32_t unit) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// json's ASCII string escaping: printable ASCII as it stands, the usual
// short escapes, \uXXXX for everything else (a surrogate pair beyond U+FFFF).
void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_code_point(s, i);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Only the range from space to tilde is written as it is, so DEL and every
                // non-ASCII code point are escaped.
                if (c >= ' ' && c <= '~') {
                    out += static_cast<char>(c);
                } else if (c >= 0x10000) {
                    // Code points above U+FFFF are split into a UTF-16 pair. For example, U+1F600
                    // minus 0x10000 is 0xF600, which gives D83D and then DE00.
                    append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
                    append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    append_u_escape(out, c);
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const JsonValue& v, std::size_t level) {
    using K = JsonValue::Kind;
    // Each nested level is indented by two spaces, as Python's indent=2 does.
    const auto newline = [&](std::size_t l) {
        out += '\n';
        out.append(2 * l, ' ');
    };
    switch (v.kind) {
        case K::Null: out += "null"; return;
        case K::False: out += "false"; return;
        case K::True: out += "true"; return;
        case K::Integer: out += v.text; return;
        case K::Number: out += python_float_text(v.number); return;
        case K::String: write_string(out, v.text); return;
        case K::Array:
            // Empty containers are written on one line with no inner newline, as Python writes
            // them.
            if (v.items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                // The comma goes before the newline, so no line ends with a space, which matches
                // Python's ',' item separator when indenting.
                if (i) out += ',';
                newline(level + 1);
                write_value(out, v.items[i], level + 1);
            }
            newline(level);
            out += ']';
            return;
        case K::Object:
            if (v.members.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                newline(level + 1);
                write_string(out, v.members[i].first);
                out += ": ";
                write_value(out, v.members[i].second, level + 1);
            }
            newline(level);
            out += '}';
            return;
    }
}

}  // namespace

std::string write_json(const JsonValue& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

// A recursive-descent reader that follows the scanner of Python's json module
// step by step, so that it accepts the same texts and stops at the same
// place with the same message. Positions are byte offsets until reported.
class Reader {
public:
    Reader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    bool document(JsonValue& out) {
        // Python refuses a text that starts with a UTF-8 byte-order mark, and reports it at
        // position 0.
        if (s_.starts_with("\xEF\xBB\xBF")) return fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t i = skip(0);
        if (!value(i, out, 0)) return false;
        i = skip(i);
        // Only whitespace may follow the top-level value. Anything else is reported at its first
        // byte.
        if (i != s_.size()) return fail("Extra data", i);
        return true;
    }

    JsonSyntaxError error;

private:
    bool fail(std::string message, std::size_t at) {
        error.message = std::move(message);
        // Characters before the byte offset: every byte but continuation bytes.
        std::size_t chars = 0;
        // The position counts characters, not bytes. Every byte that is not a UTF-8 continuation
        // byte starts a character, so in "éx!" byte offset 3 is character 2.
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++chars;
        }
        error.position = chars;
        return false;
    }
    // Python's "Expecting value" (a StopIteration of the scanner).
    bool no_value(std::size_t at) { return fail("Expecting value", at); }

    // Only the four JSON whitespace bytes are skipped, so other spacing such as a form feed ends
    // up as an error.
    std::size_t skip(std::size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
        return i;
    }
    bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
    bool word(std::size_t i, std::string_view w) const { return s_.substr(i).starts_with(w); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool value(std::size_t& i, JsonValue& out, std::size_t depth) {
        using K = JsonValue::Kind;
        if (i >= s_.size()) return no_value(i);
        switch (s_[i]) {
            case '"': out.kind = K::String; return string(i, out.text);
            case '{': return nested(i, out, depth, "object");
            case '[': return nested(i, out, depth, "array");
            // When a letter is not followed by the full word, control falls through to number,
            // which fails with "Expecting value" at that letter.
            case 'n': if (word(i, "null")) return constant(i, out, K::Null, 4); break;
            case 't': if (word(i, "true")) return constant(i, out, K::True, 4); break;
            case 'f': if (word(i, "false")) return constant(i, out, K::False, 5); break;
            case 'N': if (word(i, "NaN")) return special(i, out, std::nan(""), 3); break;
            case 'I':
                if (word(i, "Infinity")) return special(i, out, std::numeric_limits<double>::infinity(), 8);
                break;
            // A minus sign not followed by "Infinity" falls through to number, which parses it as
            // a negative number.
            case '-':
                if (word(i, "-Infinity")) {
                    return special(i, out, -std::numeric_limits<double>::infinity(), 9);
                }
                break;
            default: break;
        }
        return number(i, out);
    }

    bool constant(std::size_t& i, JsonValue& out, JsonValue::Kind kind, std::size_t length) {
        out.kind = kind;
        i += length;
        return true;
    }
    bool special(std::size_t& i, JsonValue& out, double x, std::size_t length) {
        out.kind = JsonValue::Kind::Number;
        out.number = x;
        i += length;
        return true;
    }

    bool nested(std::size_t& i, JsonValue& out, std::size_t depth, const char* what) {
        // depth counts the containers already open, so a max_depth_ of 0 rejects any container.
        // Such an error has too_deep set and names the kind of container, with no position.
        if (depth >= max_depth_) {
            error.too_deep = true;
            error.message = what;
            return false;
        }
        return s_[i] == '{' ? object(i, out, depth + 1) : array(i, out, depth + 1);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, the fraction and the
    // exponent taken only when digits follow (else the number ends before).
    bool number(std::size_t& i, JsonValue& out) {
        const std::size_t start = i, n = s_.size();
        std::size_t k = i;
        // A lone '-' at the end of the text, or one followed by something other than a digit,
        // fails at the minus sign.
        if (s_[k] == '-' && ++k >= n) return no_value(start);
        if (s_[k] >= '1' && s_[k] <= '9') {
            while (++k < n && digit(s_[k])) {
            }
        } else if (s_[k] == '0') {
            ++k;
        } else {
            return no_value(start);
        }
        bool is_float = false;
        // A point with no digit after it is left unread, so "1." gives the integer 1 and the '.'
        // then fails.
        if (k + 1 < n && s_[k] == '.' && digit(s_[k + 1])) {
            is_float = true;
            k += 2;
            while (k < n && digit(s_[k])) ++k;
        }
        // Example: for "1e+5" the sign and the digit are read and the number is a float. For "1ex"
        // nothing after the e is a digit, so k goes back to the e and the number ends before it.
        if (k + 1 < n && (s_[k] == 'e' || s_[k] == 'E')) {
            const std::size_t e_start = k++;
            if (k + 1 < n && (s_[k] == '-' || s_[k] == '+')) ++k;
            while (k < n && digit(s_[k])) ++k;
            if (digit(s_[k - 1])) {
                is_float = true;
            } else {
                k = e_start;
            }
        }
        const std::string_view text = s_.substr(start, k - start);
        i = k;
        // Integers keep their exact source text instead of being converted, so large values
        // survive a round trip.
        if (!is_float) {
            out.kind = JsonValue::Kind::Integer;
            out.text = std::string(text);
            return true;
        }
        out.kind = JsonValue::Kind::Number;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out.number);
        // When the result is out of range, from_chars does not set the double, so it is set here
        // from the size of the decimal.
        if (r.ec == std::errc::result_out_of_range) out.number = beyond_range(text);
        return true;
    }

    // A decimal beyond the double range: infinite when its magnitude is
    // above it, zero when below (as Python's float() gives them).
    static double beyond_range(std::string_view text) {
        std::size_t k = text.front() == '-' ? 1 : 0;
        long integer_digits = 0, digits = 0, first_nonzero = -1;
        bool before_point = true;
        for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
            if (text[k] == '.') {
                before_point = false;
                continue;
            }
            // first_nonzero counts the digits before the first nonzero digit, with the decimal
            // point skipped.
            if (text[k] != '0' && first_nonzero < 0) first_nonzero = digits;
            ++digits;
            if (before_point) ++integer_digits;
        }
        // The exponent part, saturated (its digits may be many).
        long exponent = 0;
        if (k < text.size()) {
            const bool negative = text[k + 1] == '-';
            for (std::size_t j = k + 1; j < text.size(); ++j) {
                // Capping the exponent at 2^40 keeps the long from overflowing on a very long
                // exponent, and the sign is still decided correctly.
                if (digit(text[j])) exponent = std::min(exponent * 10 + (text[j] - '0'), 1L << 40);
            }
            if (negative) exponent = -exponent;
        }
        // Decimal exponent of the leading digit.
        const long magnitude = integer_digits - 1 - first_nonzero + exponent;
        const double x = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return text.front() == '-' ? -x : x;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hex digits at s[from..from+4) into `unit`; false on a non-digit.
    bool hex4(std::size_t from, char32_t& unit) const {
        unit = 0;
        for (std::size_t k = from; k < from + 4; ++k) {
            const int h = hex(s_[k]);
            if (h < 0) return false;
            unit = (unit << 4) | static_cast<char32_t>(h);
        }
        return true;
    }
    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A \u escape whose 'u' is at s[u]: one code unit, or a surrogate pair
    // when a high surrogate is followed by a \u low surrogate.
    bool unicode_escape(std::size_t u, std::size_t& end, std::string& out) {
        const std::size_t n = s_.size();
        end = u + 5;
        char32_t c = 0;
        // Four hex digits and at least one more byte must follow the 'u', or the string cannot be
        // closed. Both checks report the error at the 'u'.
        if (end >= n) return fail("Invalid \\uXXXX escape", u);
        if (!hex4(u + 1, c)) return fail("Invalid \\uXXXX escape", end - 5);
        if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n && s_[end] == '\\' && s_[end + 1] == 'u') {
            char32_t low = 0;
            if (!hex4(end + 2, low)) return fail("Invalid \\uXXXX escape", end + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
                // U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                end += 6;
            }
        }
        append_utf8(out, c);
        return true;
    }

    bool string(std::size_t& i, std::string& out) {
        const std::size_t begin = i, n = s_.size();
        std::size_t end = i + 1;
        for (;;) {
            std::size_t next = end;
            while (next < n && s_[next] != '"' && s_[next] != '\\') {
                // Raw control bytes inside a string are an error at that byte. Other bytes,
                // including non-ASCII ones, are copied unchecked.
                if (static_cast<unsigned char>(s_[next]) <= 0x1F) {
                    return fail("Invalid control character at", next);
                }
                ++next;
            }
            if (next >= n) return fail("Unterminated string starting at", begin);
            out.append(s_, end, next - end);
            if (s_[next] == '"') {
                i = next + 1;
                return true;
            }
            // A backslash as the last byte leaves the string unterminated, and the error is
            // reported at the opening quote.
            if (++next == n) return fail("Unterminated string starting at", begin);
            const char c = s_[next];
            if (c == 'u') {
                if (!unicode_escape(next, end, out)) return false;
                continue;
            }
            end = next + 1;
            switch (c) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                // An unknown escape is reported at its backslash, which sits two bytes before end.
                default: return fail("Invalid \\escape", end - 2);
            }
        }
    }

    bool array(std::size_t& i, JsonValue& out, std::size_t depth) {
        out.kind = JsonValue::Kind::Array;
        i = skip(i + 1);
        if (at(i, ']')) {
            ++i;
            return true;
        }
        for (;;) {
            // The slot is added before the element is parsed, so after a failure the array holds a
            // partly read last item.
            out.items.emplace_back();
            if (!value(i, out.items.back(), depth)) return false;
            i = skip(i);
            if (at(i, ']')) {
                ++i;
                return true;
            }
            // A trailing comma, as in "[1,]", reaches value at the ']' and fails with "Expecting
            // value", as in Python.
            if (!at(i, ',')) return fail("Expecting ',' delimiter", i);
            i = skip(i + 1);
        }
    }

    bool object(std::size_t& i, JsonValue& out, std::size_t depth) {
        out.kind = JsonValue::Kind::Object;
        i = skip(i + 1);
        if (at(i, '}')) {
            ++i;
            return true;
        }
        for (;;) {
            // A trailing comma in an object fails here, because the next byte is the closing brace
            // and not a quote.
            if (!at(i, '"')) return fail("Expecting property name enclosed in double quotes", i);
            // Members go into a vector in text order, so a repeated key is kept as a separate
            // member and not merged.
            auto& member = out.members.emplace_back();
            if (!string(i, member.first)) return false;
            i = skip(i);
            if (!at(i, ':')) return fail("Expecting ':' delimiter", i);
            i = skip(i + 1);
            if (!value(i, member.second, depth)) return false;
            i = skip(i);
            if (at(i, '}')) {
                ++i;
                return true;
            }
            if (!at(i, ',')) return fail("Expecting ',' delimiter", i);
            i = skip(i + 1);
        }
    }

    // This view points into the caller's text, so the text must outlive the Reader. read_json
    // keeps the Reader inside its own call.
    std::string_view s_;
    std::size_t max_depth_;
};

}  // namespace

bool read_json(std::string_view text, std::size_t max_depth, JsonValue& out,
               JsonSyntaxError& error) {
    Reader reader(text, max_depth);
    // out is reset first, so a tree from an earlier call never mixes with this one. After a
    // failure out may still hold the part read before the error.
    out = JsonValue{};
    if (reader.document(out)) return true;
    error = std::move(reader.error);
    return false;
}

}  // namespace corvex

// Read-only JSON document model and a strict recursive-descent parser.
//
// The parser works on a byte range in memory: no terminator is needed and nothing beyond the
// given length is read. It never copies the input, reports the first error as a fixed message
// ("json: ...", code InvalidFormat) and stops. Text is handled as bytes: UTF-8 inside strings
// passes through unchanged and unchecked. `write` gives a value back as compact JSON text.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qor/base/status.h"

namespace qor {
namespace json {

struct Member;

// One JSON value; only the fields that belong to `kind` are meaningful. A value owns its whole
// subtree. Moving a value transfers str, obj and arr (the source keeps empty ones).
struct Value {
    enum class Kind : uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Object = 4, Array = 5 };

    Kind kind = Kind::Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Member> obj;  // members in document order, duplicates kept
    std::vector<Value> arr;   // elements in document order

    // Shared empty text for readers of absent or mistyped fields:
    //   const std::string& s = (v && v->kind == Kind::String) ? v->str : Value::kEmpty;
    static inline const std::string kEmpty{};

    // Value of the first member whose key equals `key` (byte for byte, up to its first zero
    // byte); null when there is none or when this value is not an Object.
    inline const Value* get(const char* key) const;
    Value* get(const char* key) {
        return const_cast<Value*>(static_cast<const Value&>(*this).get(key));
    }
};

struct Member {
    std::string key;
    Value value;
};

static_assert(sizeof(Value::Kind) == 1, "Kind is stored in one byte");
static_assert(std::is_nothrow_move_constructible<Value>::value &&
                  std::is_nothrow_move_constructible<Member>::value,
              "lists must grow by moving, not copying");

inline const Value* Value::get(const char* key) const {
    if (kind != Kind::Object || !key) return nullptr;
    const size_t n = std::strlen(key);
    for (const Member& m : obj) {
        if (m.key.size() == n && std::memcmp(m.key.data(), key, n) == 0) return &m.value;
    }
    return nullptr;
}

namespace detail {

inline Status fail(const char* message) {
    return Status(StatusCode::InvalidFormat, message);
}

inline bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The state of one parse over text[0, len). The operations return a Status; inside, the
// recursion passes the fixed message of the first error (null for none) and builds the Status
// once, at the outermost operation.
struct Parser {
    const char* text = nullptr;
    size_t len = 0;
    size_t maxDepth = 0;
    size_t pos = 0;

    void skipWs() {
        while (pos < len) {
            const char c = text[pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos;
        }
    }

    Status value(Value& out, size_t depth) { return status(parseValue(out, depth)); }
    Status object(Value& out, size_t depth) { return status(parseObject(out, depth)); }
    Status array(Value& out, size_t depth) { return status(parseArray(out, depth)); }
    Status string(Value& out) { return status(parseString(out)); }

  private:
    using Error = const char*;  // a fixed message, or null for success

    // Scratch stacks shared by all levels of one parse: an open container collects its entries
    // from its base up and moves them into its own list, in one exactly sized allocation, when
    // it closes. After a failure they may hold leftovers, which later bases step over.
    std::vector<Member> members_;
    std::vector<Value> elements_;

    static Status status(Error e) { return e ? fail(e) : Status(); }

    template <typename T>
    static void moveTail(std::vector<T>& stack, size_t base, std::vector<T>& to) {
        to.reserve(to.size() + (stack.size() - base));
        for (size_t i = base; i < stack.size(); ++i) to.push_back(std::move(stack[i]));
        stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    }

    Error parseValue(Value& out, size_t depth) {
        if (depth > maxDepth) return "json: too deep";
        skipWs();
        if (pos >= len) return "json: unexpected end";
        const char c = text[pos];
        switch (c) {
            case '"':
                return parseString(out);
            case '[':
                return parseArray(out, depth);
            case '{':
                return parseObject(out, depth);
            case 't':
                if (!word("true", 4)) return "json: bad literal";
                out.kind = Value::Kind::Bool;
                out.b = true;
                return nullptr;
            case 'f':
                if (!word("false", 5)) return "json: bad literal";
                out.kind = Value::Kind::Bool;
                out.b = false;
                return nullptr;
            case 'n':
                if (!word("null", 4)) return "json: bad literal";
                out.kind = Value::Kind::Null;
                return nullptr;
            default:
                if (c == '-' || isDigit(static_cast<unsigned char>(c))) return parseNumber(out);
                return "json: unexpected char";
        }
    }

    Error parseObject(Value& out, size_t depth) {
        out.kind = Value::Kind::Object;
        skipWs();
        if (pos >= len || text[pos] != '{') return "json: object";
        ++pos;
        skipWs();
        if (pos < len && text[pos] == '}') {
            ++pos;
            return nullptr;
        }
        const size_t base = members_.size();
        for (;;) {
            skipWs();
            if (pos >= len || text[pos] != '"') return "json: object key";
            Member m;
            if (Error e = parseStringInto(m.key)) return e;
            skipWs();
            if (pos >= len || text[pos] != ':') return "json: colon";
            ++pos;
            if (Error e = parseValue(m.value, depth + 1)) return e;
            members_.push_back(std::move(m));
            skipWs();
            if (pos < len && text[pos] == '}') {
                ++pos;
                moveTail(members_, base, out.obj);
                return nullptr;
            }
            if (pos >= len || text[pos] != ',') return "json: comma";
            ++pos;
        }
    }

    Error parseArray(Value& out, size_t depth) {
        out.kind = Value::Kind::Array;
        skipWs();
        if (pos >= len || text[pos] != '[') return "json: array";
        ++pos;
        skipWs();
        if (pos < len && text[pos] == ']') {
            ++pos;
            return nullptr;
        }
        const size_t base = elements_.size();
        for (;;) {
            Value e;
            if (Error err = parseValue(e, depth + 1)) return err;
            elements_.push_back(std::move(e));
            skipWs();
            if (pos < len && text[pos] == ']') {
                ++pos;
                moveTail(elements_, base, out.arr);
                return nullptr;
            }
            if (pos >= len || text[pos] != ',') return "json: comma";
            ++pos;
        }
    }

    Error parseString(Value& out) {
        out.kind = Value::Kind::String;
        out.str.clear();
        return parseStringInto(out.str);
    }

    // True and consumes the word when the next n bytes are exactly `w`.
    bool word(const char* w, size_t n) {
        if (len - pos < n || std::memcmp(text + pos, w, n) != 0) return false;
        pos += n;
        return true;
    }

    // -? digits* (. digits*)? ([eE] [+-]? digits*)?, at most 63 bytes, converted to the nearest
    // double; the conversion must take the whole token.
    Error parseNumber(Value& out) {
        out.kind = Value::Kind::Number;
        const size_t start = pos;
        auto digits = [this] {
            while (pos < len && isDigit(static_cast<unsigned char>(text[pos]))) ++pos;
        };
        if (text[pos] == '-') ++pos;
        digits();
        if (pos < len && text[pos] == '.') {
            ++pos;
            digits();
        }
        bool negativeExponent = false;
        if (pos < len && (text[pos] == 'e' || text[pos] == 'E')) {
            ++pos;
            if (pos < len && (text[pos] == '+' || text[pos] == '-')) {
                negativeExponent = text[pos] == '-';
                ++pos;
            }
            digits();
        }
        // 63 characters: the capacity of the conversion buffer this reader has always had.
        if (pos - start >= 64) return "json: number too long";

        // Locale-independent, straight from the input; the token grammar above keeps out hex,
        // inf and nan.
        const char* first = text + start;
        const char* last = text + pos;
        double v = 0;
        const std::from_chars_result r = std::from_chars(first, last, v);
        if (r.ptr != last || r.ec == std::errc::invalid_argument) return "json: bad number";
        if (r.ec == std::errc::result_out_of_range) {
            // Saturate like the C library: infinity on overflow, zero on underflow. Within 63
            // bytes a mantissa lies between 1e-62 and 1e63, so only a negative exponent can
            // underflow and only a non-negative one can overflow.
            v = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
            if (*first == '-') v = -v;
        }
        out.num = v;
        return nullptr;
    }

    // Parses a string at pos (after optional white space) and appends its decoded bytes.
    Error parseStringInto(std::string& s) {
        skipWs();
        if (pos >= len || text[pos] != '"') return "json: string";
        ++pos;
        for (;;) {
            // Copy the run of plain bytes up to the next quote, backslash or control byte at once.
            const size_t run = pos;
            while (pos < len) {
                const unsigned char c = static_cast<unsigned char>(text[pos]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos;
            }
            if (pos > run) s.append(text + run, pos - run);
            if (pos >= len) return "json: unterminated string";
            const unsigned char c = static_cast<unsigned char>(text[pos]);
            if (c == '"') {
                ++pos;
                return nullptr;
            }
            if (c < 0x20) return "json: control char";
            ++pos;  // the backslash
            if (pos >= len) return "json: escape";
            const char e = text[pos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    s.push_back(e);
                    break;
                case 'b':
                    s.push_back('\b');
                    break;
                case 'f':
                    s.push_back('\f');
                    break;
                case 'n':
                    s.push_back('\n');
                    break;
                case 'r':
                    s.push_back('\r');
                    break;
                case 't':
                    s.push_back('\t');
                    break;
                case 'u':
                    if (Error err = unicodeEscape(s)) return err;
                    break;
                default:
                    return "json: bad escape";
            }
        }
    }

    // Four hex digits at pos as a code unit, or -1 (too few bytes or a non-hex digit).
    long hex4() const {
        if (len - pos < 4) return -1;
        long v = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int h = hexValue(static_cast<unsigned char>(text[pos + i]));
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // After "\u": one code unit, or a surrogate pair, appended as UTF-8.
    Error unicodeEscape(std::string& s) {
        const long c = hex4();
        if (c < 0) return "json: \\u";
        pos += 4;
        uint32_t cp = static_cast<uint32_t>(c);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (len - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') {
                return "json: surrogate pair";
            }
            pos += 2;
            const long d = hex4();
            if (d < 0xDC00 || d > 0xDFFF) return "json: surrogate pair";
            pos += 4;
            cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) +
                 (static_cast<uint32_t>(d) - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return "json: lone low surrogate";
        }
        char u[4];
        size_t n;
        if (cp < 0x80) {
            u[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp < 0x800) {
            u[0] = static_cast<char>(0xC0 | (cp >> 6));
            u[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            u[0] = static_cast<char>(0xE0 | (cp >> 12));
            u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            u[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            u[0] = static_cast<char>(0xF0 | (cp >> 18));
            u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            u[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        s.append(u, n);
        return nullptr;
    }
};

}  // namespace detail

// True and the integer when `v` is a number that is exactly a signed 64-bit integer (no
// fraction, not NaN, in range).
inline bool exactInt64(const Value& v, int64_t& out) {
    if (v.kind != Value::Kind::Number) return false;
    const double d = v.num;
    // The range test comes first: converting a double outside it is undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    const int64_t i = static_cast<int64_t>(d);
    if (static_cast<double>(i) != d) return false;
    out = i;
    return true;
}

// Parses text[0, len) into `out`, which should be default-constructed (it is filled in place,
// not cleared). Values deeper than maxDepth (the top level is depth 0) are rejected. On failure
// `out` may hold a partial tree that must not be read.
inline Status parse(const char* text, size_t len, Value& out, size_t maxDepth) {
    if (!text) return detail::fail("json: null input");
    detail::Parser p;
    p.text = text;
    p.len = len;
    p.maxDepth = maxDepth;
    Status st = p.value(out, 0);
    if (!st.ok()) return st;
    p.skipWs();
    if (p.pos != p.len) return detail::fail("json: trailing data");
    return Status();
}

// How the bytes below 0x20 are written inside a JSON string. The rest of the escaping is the
// same for every writer: '"' and '\\' get a backslash, every other byte (UTF-8 included) is
// copied unchanged, and the \u00XX form has lowercase hex digits.
enum class ControlEscapes : uint8_t {
    Unicode,     // each as \u00XX
    Whitespace,  // line feed, carriage return and tab as \n, \r, \t; the others as \u00XX
    Letters,     // also backspace and form feed as \b and \f
};

// The one JSON string writer: appends the text between the quotes of `s`.
inline void appendEscaped(std::string& out, const std::string& s, ControlEscapes controls) {
    static const char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 8);
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            continue;
        }
        if (c >= 0x20) {
            out += char(c);
            continue;
        }
        char letter = 0;
        if (controls != ControlEscapes::Unicode) {
            letter = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
            if (controls == ControlEscapes::Letters && !letter)
                letter = c == '\b' ? 'b' : c == '\f' ? 'f' : 0;
        }
        if (letter) {
            out += '\\';
            out += letter;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

inline std::string escaped(const std::string& s, ControlEscapes controls) {
    std::string out;
    appendEscaped(out, s, controls);
    return out;
}

// Appends `v` to `out` as compact JSON that parses back to the same values: members in their
// order, strings escaped (control bytes as \u00XX, other bytes as they are), integers without a
// fraction, other numbers with 17 significant digits, infinities as the overflowing 1e999 (and
// not-a-number, which no text parses to, as null).
inline void write(const Value& v, std::string& out) {
    switch (v.kind) {
        case Value::Kind::Null:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.b ? "true" : "false";
            return;
        case Value::Kind::Number: {
            int64_t i = 0;
            char buf[32];
            if (v.num != v.num)
                std::snprintf(buf, sizeof buf, "null");
            else if (v.num - v.num != 0)  // an infinity, as the parser reads an overflow
                std::snprintf(buf, sizeof buf, "%s1e999", v.num < 0 ? "-" : "");
            else if (exactInt64(v, i) && !(i == 0 && std::signbit(v.num)))
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
            else
                std::snprintf(buf, sizeof buf, "%.17g", v.num);
            out += buf;
            return;
        }
        case Value::Kind::String:
            out += '"';
            appendEscaped(out, v.str, ControlEscapes::Unicode);
            out += '"';
            return;
        case Value::Kind::Object:
            out += '{';
            for (size_t k = 0; k < v.obj.size(); ++k) {
                if (k) out += ',';
                Value key;
                key.kind = Value::Kind::String;
                key.str = v.obj[k].key;
                write(key, out);
                out += ':';
                write(v.obj[k].value, out);
            }
            out += '}';
            return;
        case Value::Kind::Array:
            out += '[';
            for (size_t k = 0; k < v.arr.size(); ++k) {
                if (k) out += ',';
                write(v.arr[k], out);
            }
            out += ']';
            return;
    }
}

inline std::string write(const Value& v) {
    std::string out;
    write(v, out);
    return out;
}

}  // namespace json
}  // namespace qor

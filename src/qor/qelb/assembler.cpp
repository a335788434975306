// The assembler of ".qela" text. The text is keyed: every number is found after its key
// ("a=", "params=", ...) anywhere in its line, so the disassembler's output reads back.
#include "qor/qelb/assembler.h"

#include <cstring>
#include <string_view>

namespace qor::qelb {

namespace {

inline bool isSep(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Maximal runs of non-separator characters.
std::vector<std::string_view> tokens(std::string_view line) {
    // The views point into the caller's line and are valid only as long as its text.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSep(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSep(line[i])) ++i;
        // Trailing separators leave an empty run, which is not a token.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

inline int digitValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
    // Larger than any base in use, so the caller's comparison with the base ends the number.
    return 99;
}

// Reads an integer with automatic base ("0x" hex, leading "0" octal, else decimal) after
// optional blanks and a sign. Returns false when no digit follows. `mag` gets the magnitude,
// `overflow` whether it passed 64 bits.
bool scanNumber(std::string_view s, bool& neg, uint64_t& mag, bool& overflow) {
    size_t i = 0;
    while (i < s.size() && isSep(s[i])) ++i;
    neg = false;
    // Takes one sign character and remembers only whether it was a minus.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    unsigned base = 10;
    if (i < s.size() && s[i] == '0') {
        // The prefix counts only with a hex digit behind it: "0x1F" is 31, while "0xg" is read as
        // octal, gives 0 and stops at the x.
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && digitValue(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            // The zero is left for the loop, so a plain "0" has a digit. "010" gives 8, and "08"
            // stops at the 8 with 0.
            base = 8;
        }
    }
    mag = 0;
    overflow = false;
    size_t start = i;
    for (; i < s.size(); ++i) {
        unsigned d = static_cast<unsigned>(digitValue(s[i]));
        if (d >= base) break;
        // Once set, `overflow` stays set and `mag` no longer means anything; callers must test it
        // first.
        if (!overflow && (__builtin_mul_overflow(mag, uint64_t(base), &mag) ||
                          __builtin_add_overflow(mag, uint64_t(d), &mag)))
            overflow = true;
    }
    return i > start;
}

// The signed 64-bit number after the first occurrence of `key`, clamped to the signed range.
bool numField(std::string_view line, std::string_view key, int64_t& out) {
    // A plain substring search: a new key must not be the tail of another key that can stand
    // earlier in the line. `out` is written only on success, so the caller's default survives a
    // missing field.
    size_t pos = line.find(key);
    if (pos == std::string_view::npos) return false;
    bool neg, overflow;
    uint64_t mag;
    if (!scanNumber(line.substr(pos + key.size()), neg, mag, overflow)) return false;
    // The magnitude 2^63 is allowed here, one more than for positive numbers, and gives INT64_MIN.
    // For "-5" the unsigned difference is 2^64 - 5, which converts to -5.
    if (neg) {
        out = (overflow || mag > (uint64_t(1) << 63)) ? INT64_MIN
                                                      : static_cast<int64_t>(uint64_t(0) - mag);
    } else {
        out = (overflow || mag > uint64_t(INT64_MAX)) ? INT64_MAX : static_cast<int64_t>(mag);
    }
    return true;
}

// The unsigned 64-bit number after the first occurrence of `key` (present in the line): no
// digits give 0, a "-" negates modulo 2^64, values past 64 bits give 2^64 - 1.
uint64_t unsignedField(std::string_view line, std::string_view key) {
    // Without the key `pos` would be npos and the offset below would wrap, so the caller has to
    // look for the key first.
    size_t pos = line.find(key);
    bool neg, overflow;
    uint64_t mag;
    if (!scanNumber(line.substr(pos + key.size()), neg, mag, overflow)) return 0;
    if (overflow) return UINT64_MAX;
    return neg ? uint64_t(0) - mag : mag;
}

// Keeps the low 32 bits: "-1" gives 0xFFFFFFFF and 4294967296 gives 0. A missing field also gives
// 0 and is not reported.
uint32_t field32(std::string_view line, std::string_view key) {
    int64_t v = 0;
    return numField(line, key, v) ? static_cast<uint32_t>(v) : 0;
}

// The position in kOps is the opcode, so a linear search yields it directly.
int opFromName(std::string_view s) {
    for (uint32_t i = 0; i < O_COUNT; ++i)
        if (s == kOps[i].name) return static_cast<int>(i);
    return -1;
}

int typeFromName(std::string_view s) {
    if (s == "i32") return T_I32;
    if (s == "i64") return T_I64;
    if (s == "f32") return T_F32;
    if (s == "f64") return T_F64;
    return -1;
}

// The position in kConvNames is the conversion kind stored in the instruction's c operand.
int convFromName(std::string_view s) {
    for (uint32_t i = 0; i < C_COUNT; ++i)
        if (s == kConvNames[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

// One pass over the text, with no symbol table: operands are plain numbers. On failure `out` holds
// what was assembled so far, with the header's counts not yet filled in.
bool assemble(const std::string& text, Module& out, std::string& err) {
    out = Module{};
    std::memcpy(out.h.magic, kMagic, 4);
    out.h.version = kVersion;
    std::string names;
    FuncMeta* cur = nullptr;
    size_t lineNo = 0;
    // Returns false so that callers can write "return fail(...)". The names are handed over here
    // as well, so that the functions already in `out` still match their blob.
    auto fail = [&](const std::string& what) {
        err = "line " + std::to_string(lineNo) + ": " + what;
        out.names = std::move(names);
        return false;
    };

    std::string_view all(text);
    size_t pos = 0;
    // The "<=" gives text that ends in a line feed one more, empty line, which is skipped; without
    // a final line feed the last line is still read.
    while (pos <= all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;

        size_t first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t' ||
                                       line[first] == '\r' || line[first] == '\n'))
            ++first;
        if (first == line.size()) continue;
        std::string_view rest = line.substr(first);
        if (rest[0] == '#' || rest[0] == ';') continue;

        if (rest.substr(0, 4) == "QELB") {
            int64_t v;
            // Keys that are missing leave the header's value alone. In "mem=1..4" the first number
            // stops at the dot, and the ".." key then finds 4.
            if (numField(line, "entry=", v)) out.h.entryFunc = static_cast<uint32_t>(v);
            if (numField(line, "mem=", v)) out.h.memInitPages = static_cast<uint64_t>(v);
            if (numField(line, "..", v)) out.h.memMaxPages = static_cast<uint64_t>(v);
            continue;
        }

        if (rest.substr(0, 4) == "func") {
            std::vector<std::string_view> t = tokens(line);
            // The third token is the name; the second is required but not read.
            if (t.size() < 3) return fail("bad func line");
            FuncMeta f{};
            // Names lie end to end without terminators: "main" and "add" get offsets 0 and 4,
            // lengths 4 and 3.
            f.nameOff = static_cast<uint32_t>(names.size());
            f.nameLen = static_cast<uint32_t>(t[2].size());
            names.append(t[2]);
            f.paramCount = field32(line, "params=");
            f.retCount = field32(line, "rets=");
            f.frameSlots = field32(line, "slots=");
            f.argBase = field32(line, "argBase=");
            // The function's code starts at the next instruction to be added. codeLen grows by one
            // per instruction, so the functions' code is contiguous and in text order.
            f.codeOff = static_cast<uint32_t>(out.code.size());
            f.codeLen = 0;
            out.funcs.push_back(f);
            // Taken anew after each push_back, which may have moved the earlier elements.
            cur = &out.funcs.back();
            continue;
        }

        std::vector<std::string_view> t = tokens(line);
        // A line of only vertical tabs or form feeds gets past the blank test above, which does
        // not know them, but has no tokens.
        if (t.empty()) continue;
        if (!cur) return fail("instruction outside a func");
        size_t ti = 0;
        // A leading number, as in a listing, is skipped and not checked; a line with nothing else
        // is ignored.
        if (t[0][0] >= '0' && t[0][0] <= '9') ++ti;
        if (ti == t.size()) continue;
        std::string_view mnem = t[ti];
        // Read for every opcode before the form is known; operands not given are 0.
        Insn in{0, field32(line, "a="), field32(line, "b="), field32(line, "c=")};

        std::string_view base = mnem;
        // -1 means that no suffix was given. "add.i64" splits at the first dot into the opcode
        // "add" and the type i64.
        int type = -1;
        size_t dot = mnem.find('.');
        if (dot != std::string_view::npos) {
            base = mnem.substr(0, dot);
            std::string_view tt = mnem.substr(dot + 1);
            type = typeFromName(tt);
            if (type < 0) return fail("bad type '" + std::string(tt) + "'");
        }

        const int op = opFromName(base);
        if (op < 0) return fail("unknown op '" + std::string(base) + "'");
        const TextForm form = kOps[op].form;
        if (form == F_CONST) {
            if (type < 0) return fail("const needs a type");
            uint64_t k;
            // "bits=" gives the whole 64-bit pattern and wins over b and c, which otherwise supply
            // the low and high halves: b=1 c=2 makes 8589934593. The other way, bits=0x100000002
            // is stored as b = 2, c = 1.
            if (line.find("bits=") != std::string_view::npos) {
                k = unsignedField(line, "bits=");
            } else {
                k = (uint64_t(in.c) << 32) | in.b;
            }
            // The opcode keeps the low 8 bits and the type code goes above them, hence the factor
            // 256.
            in.op = O_CONST + 256u * static_cast<uint32_t>(type);
            in.b = static_cast<uint32_t>(k);
            in.c = static_cast<uint32_t>(k >> 32);
        } else if (form == F_CONVERT) {
            if (ti + 1 >= t.size()) return fail("convert needs a kind");
            int kind = convFromName(t[ti + 1]);
            if (kind < 0) return fail("unknown conversion");
            in.op = O_CONVERT;
            // Replaces whatever "c=" gave: the kind is named by the token after the mnemonic.
            in.c = static_cast<uint32_t>(kind);
        } else {
            in.op =
                static_cast<uint32_t>(op) + (type < 0 ? 0u : 256u * static_cast<uint32_t>(type));
        }
        out.code.push_back(in);
        ++cur->codeLen;
    }

    out.h.funcCount = static_cast<uint32_t>(out.funcs.size());
    out.h.codeCount = out.code.size();
    out.h.nameBlobSize = static_cast<uint32_t>(names.size());
    out.h.flags = names.empty() ? 0 : kFlagHasNames;
    out.names = std::move(names);
    // Tested last because it concerns the whole text; the message therefore has no line number.
    if (out.funcs.empty()) {
        err = "no functions in input";
        return false;
    }
    return true;
}

}  // namespace qor::qelb

// libFuzzer target for the JSON reader. Every input is parsed with the depth limit used
// throughout qel (64). A failure must carry one of the reader's fixed messages; a success must
// give a well-formed tree that survives being written back out and parsed again unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/base/json.h"

namespace {

using qor::json::Value;
using Kind = Value::Kind;

constexpr size_t kMaxDepth = 64;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "json_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

// The messages a parse can end with. The entry checks of string, array and object
// ("json: string", "json: array", "json: object") are unreachable through parse.
bool knownMessage(const char* m) {
    static const char* const kMessages[] = {
        "json: null input",
        "json: trailing data",
        "json: too deep",
        "json: unexpected end",
        "json: bad literal",
        "json: unexpected char",
        "json: bad number",
        "json: number too long",
        "json: unterminated string",
        "json: control char",
        "json: escape",
        "json: bad escape",
        "json: \\u",
        "json: surrogate pair",
        "json: lone low surrogate",
        "json: object key",
        "json: colon",
        "json: comma",
    };
    for (const char* k : kMessages) {
        if (std::strcmp(k, m) == 0) return true;
    }
    return false;
}

// Structural checks on a successfully parsed tree.
void walk(const Value& v, size_t depth) {
    check(depth <= kMaxDepth, "depth within the limit");
    check(static_cast<uint8_t>(v.kind) <= static_cast<uint8_t>(Kind::Array), "valid kind");
    // Fields of other kinds keep their defaults.
    if (v.kind != Kind::Bool) check(!v.b, "b unset outside Bool");
    if (v.kind != Kind::Number) check(v.num == 0 && !std::signbit(v.num), "num unset");
    if (v.kind != Kind::String) check(v.str.empty(), "str unset outside String");
    if (v.kind != Kind::Object) check(v.obj.empty(), "obj unset outside Object");
    if (v.kind != Kind::Array) check(v.arr.empty(), "arr unset outside Array");
    if (v.kind == Kind::Number) check(!std::isnan(v.num), "no NaN");
    if (v.kind != Kind::Object) check(v.get("") == nullptr, "get on a non-object is null");

    // get finds the first member with the key (checked for the first members only, to keep
    // large objects from turning the run quadratic).
    const size_t n = v.obj.size() < 32 ? v.obj.size() : 32;
    for (size_t i = 0; i < n; ++i) {
        const std::string& key = v.obj[i].key;
        if (key.find('\0') != std::string::npos) continue;  // get stops at a zero byte
        size_t first = 0;
        while (v.obj[first].key != key) ++first;
        check(v.get(key.c_str()) == &v.obj[first].value, "get returns the first member");
    }
    for (const auto& m : v.obj) walk(m.value, depth + 1);
    for (const Value& e : v.arr) walk(e, depth + 1);
}

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind || a.b != b.b || a.str != b.str) return false;
    if (std::memcmp(&a.num, &b.num, sizeof a.num) != 0) return false;
    if (a.obj.size() != b.obj.size() || a.arr.size() != b.arr.size()) return false;
    for (size_t i = 0; i < a.obj.size(); ++i) {
        if (a.obj[i].key != b.obj[i].key || !same(a.obj[i].value, b.obj[i].value)) return false;
    }
    for (size_t i = 0; i < a.arr.size(); ++i) {
        if (!same(a.arr[i], b.arr[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    Value v;
    qor::Status st = qor::json::parse(text, size, v, kMaxDepth);
    if (!st.ok()) {
        check(st.code() == qor::StatusCode::InvalidFormat, "failures are InvalidFormat");
        check(knownMessage(st.message()), "failure message is one of the fixed ones");
        return 0;
    }
    check(st.message()[0] == '\0', "success has an empty message");
    walk(v, 0);

    const std::string again = qor::json::write(v);
    Value w;
    qor::Status st2 = qor::json::parse(again.data(), again.size(), w, kMaxDepth);
    check(st2.ok(), "written tree parses again");
    check(same(v, w), "written tree parses to the same values");
    return 0;
}

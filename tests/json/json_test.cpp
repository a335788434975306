/*
 * Pins down the JSON parser, the value tree it builds and the writer that turns a tree back into
 * text. Tables of documents go through parseExact, which hands the parser a buffer of exactly the
 * document's length. Rows in the reject table must give InvalidFormat with a fixed message, and
 * accepted documents are checked field by field in the resulting Value. The writer tests close the
 * loop: they compare the exact output text, then parse it again and compare with what went in.
 * Each test builds its own values, so no state passes between tests and their order does not
 * matter.
 */
#include "qor/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

using qor::Status;
using qor::StatusCode;
using qor::json::parse;
using qor::json::Value;
using Kind = Value::Kind;
using namespace std::string_literals;

// Parses `doc` from a heap copy of exactly its size, so that a read past the given length is
// caught by the address sanitizer.
Status parseExact(const std::string& doc, Value& out, size_t maxDepth = 64) {
    // For an empty document new char[0] still gives a non-null pointer, so the parser sees zero
    // bytes of text and reports an unexpected end. A null pointer is a separate error with its own
    // message.
    std::unique_ptr<char[]> buf(new char[doc.size()]);
    if (!doc.empty()) std::memcpy(buf.get(), doc.data(), doc.size());
    return parse(buf.get(), doc.size(), out, maxDepth);
}

// The outermost array is at depth 0, so n arrays put the innermost one at depth n - 1 and a value
// inside it at depth n. Under a limit of 64, 65 arrays around nothing pass, but 65 arrays around a
// 0 fail because the 0 sits at depth 65.
std::string nestedArrays(size_t n, const std::string& inner) {
    return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(JsonParse, RejectsWithFixedMessage) {
    struct Row {
        std::string doc;
        const char* message;
    } rows[] = {
        {"", "json: unexpected end"},
        {" \t\r\n", "json: unexpected end"},
        {"[", "json: unexpected end"},
        {"{\"a\":", "json: unexpected end"},
        {"{} x", "json: trailing data"},
        {"truex", "json: trailing data"},
        {"1.5.3", "json: trailing data"},
        {"1 2", "json: trailing data"},
        {"nul", "json: bad literal"},
        {"fals", "json: bad literal"},
        {"[nulL]", "json: bad literal"},
        {"t", "json: bad literal"},
        {"[1,]", "json: unexpected char"},
        {"True", "json: unexpected char"},
        {"+1", "json: unexpected char"},
        {".5", "json: unexpected char"},
        {"]", "json: unexpected char"},
        {"{\"a\":}", "json: unexpected char"},
        {"-", "json: bad number"},
        {"[-]", "json: bad number"},
        {"1e", "json: bad number"},
        {"1e+", "json: bad number"},
        {"-e5", "json: bad number"},
        {"-.", "json: bad number"},
        {std::string(64, '1'), "json: number too long"},
        {"-" + std::string(63, '1'), "json: number too long"},
        {"\"", "json: unterminated string"},
        {"\"abc", "json: unterminated string"},
        {"\"a\\n", "json: unterminated string"},
        {"\"\\u00e9", "json: unterminated string"},
        {"\"a\tb\"", "json: control char"},
        {"\"\n\"", "json: control char"},
        {"\"\x1f\"", "json: control char"},
        {"\"\\", "json: escape"},
        {"\"\\x\"", "json: bad escape"},
        {"\"\\U0041\"", "json: bad escape"},
        {"\"\\u", "json: \\u"},
        {"\"\\u12\"", "json: \\u"},
        {"\"\\u12g4\"", "json: \\u"},
        {"\"\\ud83d\"", "json: surrogate pair"},
        {"\"\\ud83d\\u0041\"", "json: surrogate pair"},
        {"\"\\ud83d\\ud83d\"", "json: surrogate pair"},
        {"\"\\ud83d\\ude0g\"", "json: surrogate pair"},
        {"\"\\ud83dx\\ude00\"", "json: surrogate pair"},
        {"\"\\ude00\"", "json: lone low surrogate"},
        {"{\"a\":1,}", "json: object key"},
        {"{1:2}", "json: object key"},
        {"{\"a\":1,", "json: object key"},
        {"{\"a\" 1}", "json: colon"},
        {"{\"a\"", "json: colon"},
        {"[1 2]", "json: comma"},
        {"[1", "json: comma"},
        {"{\"a\":1 \"b\":2}", "json: comma"},
        {"{\"a\":1", "json: comma"},
        {nestedArrays(65, "0"), "json: too deep"},
        {nestedArrays(66, ""), "json: too deep"},
        {std::string(100000, '['), "json: too deep"},
    };
    for (const Row& r : rows) {
        Value v;
        Status st = parseExact(r.doc, v);
        // The label is cut to 80 bytes because one row is a document of 100000 brackets.
        EXPECT_EQ(st.code(), StatusCode::InvalidFormat) << r.doc.substr(0, 80);
        EXPECT_STREQ(st.message(), r.message) << r.doc.substr(0, 80);
    }
}

TEST(JsonParse, NullInputAndParserEntryChecks) {
    Value v;
    // The null check comes before the length matters: a null pointer with length 0 is reported as
    // null input, not as an empty document.
    Status st = parse(nullptr, 0, v, 64);
    EXPECT_EQ(st.code(), StatusCode::InvalidFormat);
    EXPECT_STREQ(st.message(), "json: null input");

    // Only reachable when an operation is called on the wrong byte or at the end.
    struct Row {
        const char* text;
        int op;  // 0 string, 1 array, 2 object
        const char* message;
    } rows[] = {
        {"  x", 0, "json: string"}, {"", 0, "json: string"},   {" {}", 1, "json: array"},
        {"", 1, "json: array"},     {"[]", 2, "json: object"}, {"", 2, "json: object"},
    };
    for (const Row& r : rows) {
        // The parser is set up by hand and one operation is called directly, skipping the dispatch
        // on the first byte that parse does. That dispatch would keep these mismatches from
        // reaching the operation's own entry check.
        qor::json::detail::Parser p;
        p.text = r.text;
        p.len = std::strlen(r.text);
        p.maxDepth = 64;
        Value out;
        Status s = r.op == 0 ? p.string(out) : r.op == 1 ? p.array(out, 0) : p.object(out, 0);
        EXPECT_STREQ(s.message(), r.message) << r.text;
    }
}

// Numbers are accepted more loosely than the JSON grammar: "01", "1." and "-.5" parse, although
// ".5" without a sign is rejected in the table above. Overflow gives an infinity and underflow
// gives 0, neither of them an error.
TEST(JsonParse, Scalars) {
    // 63 characters is the longest number accepted; one more is "number too long".
    const std::string digits63(63, '7');
    struct Row {
        std::string doc;
        Kind kind;
        double num;
        bool b;
    } rows[] = {
        {"true", Kind::Bool, 0, true},
        {" false ", Kind::Bool, 0, false},
        {"null", Kind::Null, 0, false},
        {"0", Kind::Number, 0, false},
        {"01", Kind::Number, 1, false},
        {"1.", Kind::Number, 1, false},
        {"1E+2", Kind::Number, 100, false},
        {"-.5", Kind::Number, -0.5, false},
        {"-12.5e-1", Kind::Number, -1.25, false},
        {"0.1", Kind::Number, 0.1, false},
        {"9007199254740993", Kind::Number, 9007199254740992.0, false},  // nearest double
        {"4.9e-324", Kind::Number, std::numeric_limits<double>::denorm_min(), false},
        {"1e400", Kind::Number, std::numeric_limits<double>::infinity(), false},
        {"-1e400", Kind::Number, -std::numeric_limits<double>::infinity(), false},
        {"1e-400", Kind::Number, 0, false},
        {digits63, Kind::Number, std::strtod(digits63.c_str(), nullptr), false},
    };
    for (const Row& r : rows) {
        Value v;
        Status st = parseExact(r.doc, v);
        ASSERT_TRUE(st.ok()) << r.doc << ": " << st.message();
        EXPECT_STREQ(st.message(), "");
        EXPECT_EQ(v.kind, r.kind) << r.doc;
        // Every row checks both num and b, so a Bool or Null must leave num at 0 and a Number must
        // leave b false. The comparison is exact, with no tolerance, so the conversion has to give
        // the nearest double.
        EXPECT_EQ(v.num, r.num) << r.doc;
        EXPECT_EQ(v.b, r.b) << r.doc;
    }
    Value negZero;
    ASSERT_TRUE(parseExact("-0", negZero).ok());
    // 0 == -0 holds for doubles, so the table's equality check could not see a lost sign; signbit
    // can.
    EXPECT_TRUE(negZero.num == 0 && std::signbit(negZero.num));
}

TEST(JsonParse, StringsDecodeEscapesAndPassBytesThrough) {
    struct Row {
        std::string doc;
        std::string bytes;
    } rows[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041b")", "aAb"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00C9")", "\xC3\x89"},
        {R"("\u07ff\u0800")", "\xDF\xBF\xE0\xA0\x80"},
        {R"("\uFFFF")", "\xEF\xBF\xBF"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("\u0000")", "\0"s},
        {"\"\xff\xfe\xc3(\x7f\"", "\xff\xfe\xc3(\x7f"},  // not UTF-8: kept as is
    };
    for (const Row& r : rows) {
        Value v;
        Status st = parseExact(r.doc, v);
        ASSERT_TRUE(st.ok()) << r.doc << ": " << st.message();
        EXPECT_EQ(v.kind, Kind::String);
        EXPECT_EQ(v.str, r.bytes) << r.doc;
    }
}

TEST(JsonParse, ObjectsAndArraysKeepDocumentOrder) {
    Value v;
    // Whitespace stands around the braces, brackets, colon and commas, and also after the last
    // brace, where it must not count as trailing data.
    ASSERT_TRUE(
        parseExact(" { \"k\" : [ 1 , { } , [], \"s\", null ] ,\"z\":{\"y\":false} } \t\r\n", v)
            .ok());
    ASSERT_EQ(v.kind, Kind::Object);
    ASSERT_EQ(v.obj.size(), 2u);
    EXPECT_EQ(v.obj[0].key, "k");
    EXPECT_EQ(v.obj[1].key, "z");
    const Value& k = v.obj[0].value;
    ASSERT_EQ(k.kind, Kind::Array);
    ASSERT_EQ(k.arr.size(), 5u);
    EXPECT_EQ(k.arr[0].num, 1);
    EXPECT_EQ(k.arr[1].kind, Kind::Object);
    EXPECT_TRUE(k.arr[1].obj.empty());
    EXPECT_EQ(k.arr[2].kind, Kind::Array);
    EXPECT_TRUE(k.arr[2].arr.empty());
    EXPECT_EQ(k.arr[3].str, "s");
    EXPECT_EQ(k.arr[4].kind, Kind::Null);
    ASSERT_NE(v.get("z"), nullptr);
    ASSERT_NE(v.get("z")->get("y"), nullptr);
    EXPECT_EQ(v.get("z")->get("y")->kind, Kind::Bool);

    Value empty;
    ASSERT_TRUE(parseExact("  {}  ", empty).ok());
    EXPECT_EQ(empty.kind, Kind::Object);
    EXPECT_TRUE(empty.obj.empty());
}

// Members are stored as a list, so a repeated key adds an entry instead of replacing one, and get
// returns the earliest match. Here obj holds four entries and get("a") gives 1, not 2.
TEST(JsonParse, DuplicateKeysAreKeptAndGetFindsTheFirst) {
    Value v;
    ASSERT_TRUE(parseExact(R"({"a":1,"a":2,"a\u0000b":3,"":4})", v).ok());
    ASSERT_EQ(v.obj.size(), 4u);
    EXPECT_EQ(v.obj[0].value.num, 1);
    EXPECT_EQ(v.obj[1].value.num, 2);
    ASSERT_NE(v.get("a"), nullptr);
    EXPECT_EQ(v.get("a")->num, 1);
    EXPECT_EQ(v.get("a\0b"), v.get("a"));  // the key argument ends at its zero byte
    // This three-byte key can be reached through obj but not through get, whose argument would be
    // cut to "a".
    EXPECT_EQ(v.obj[2].key, "a\0b"s);
    ASSERT_NE(v.get(""), nullptr);
    EXPECT_EQ(v.get("")->num, 4);
    EXPECT_EQ(v.get("b"), nullptr);
    EXPECT_EQ(v.get(nullptr), nullptr);

    // The array holds the text "a" and the string is "a", yet get finds nothing in either: it
    // looks up object keys, not elements or contents.
    Value arr, str;
    ASSERT_TRUE(parseExact(R"(["a"])", arr).ok());
    ASSERT_TRUE(parseExact(R"("a")", str).ok());
    EXPECT_EQ(arr.get("a"), nullptr);
    EXPECT_EQ(str.get("a"), nullptr);

    // A missing or mistyped field reads as empty text.
    const Value* n = v.get("a");
    // Both branches are lvalues, so text refers to the chosen string itself and not to a copy; the
    // address check below depends on that. Here n is a Number, which selects kEmpty.
    const std::string& text = n->kind == Kind::String ? n->str : Value::kEmpty;
    EXPECT_EQ(&text, &Value::kEmpty);
    EXPECT_TRUE(Value::kEmpty.empty());
}

TEST(JsonParse, DepthLimit) {
    Value ok64;
    EXPECT_TRUE(parseExact(nestedArrays(65, ""), ok64).ok());  // innermost empty array at 64
    Value obj64;
    std::string doc;
    // 64 nested objects take depths 0 to 63 and put the 1 at depth 64, the last one allowed. One
    // more object around them moves the 1 to 65.
    for (int i = 0; i < 64; ++i) doc += "{\"a\":";
    EXPECT_TRUE(parseExact(doc + "1" + std::string(64, '}'), obj64).ok());
    Value obj65;
    Status st = parseExact("{\"a\":" + doc + "1" + std::string(65, '}'), obj65);
    EXPECT_STREQ(st.message(), "json: too deep");

    // A limit of 0 still allows one top-level value, even an empty container; the first element
    // inside it would be at depth 1.
    Value a, b, c;
    EXPECT_TRUE(parseExact("1", a, 0).ok());
    EXPECT_TRUE(parseExact("[]", b, 0).ok());
    EXPECT_STREQ(parseExact("[1]", c, 0).message(), "json: too deep");
}

TEST(JsonParse, ReadsNothingBeyondTheGivenLength) {
    const char text[] = "{} garbage";
    Value v;
    EXPECT_TRUE(parse(text, 2, v, 64).ok());
    EXPECT_EQ(v.kind, Kind::Object);

    // The digits run on past the given length, so a conversion that looked for a terminator would
    // read 12345 instead of 123.
    const char num[] = "12345";
    Value n;
    ASSERT_TRUE(parse(num, 3, n, 64).ok());
    EXPECT_EQ(n.num, 123);

    // Every proper prefix of a document is incomplete and must fail without reading past its
    // end; the whole document parses.
    const std::string doc =
        R"({"a":[true,false,null,-1.5e+3,"x\"\\\u00e9\ud83d\ude00y"],"b":{"c":{}},"d":0})";
    // This works because the document is an object: without its last brace it is never complete. A
    // bare number would not do, since "12" is a valid prefix of "123". The first pass, with i at
    // 0, is the empty document.
    for (size_t i = 0; i < doc.size(); ++i) {
        Value p;
        EXPECT_FALSE(parseExact(doc.substr(0, i), p).ok()) << i;
    }
    Value whole;
    EXPECT_TRUE(parseExact(doc, whole).ok());
}

TEST(JsonValue, MoveTransfersTheSubtree) {
    Value src;
    ASSERT_TRUE(parseExact(R"({"k":["a",2]})", src).ok());
    Value dst = std::move(src);
    EXPECT_EQ(dst.kind, Kind::Object);
    ASSERT_NE(dst.get("k"), nullptr);
    EXPECT_EQ(dst.get("k")->arr.size(), 2u);
    // The move empties the containers but leaves kind as it was, so the source reads as an empty
    // object and not as Null.
    EXPECT_EQ(src.kind, Kind::Object);  // NOLINT(bugprone-use-after-move): defined to be empty
    EXPECT_TRUE(src.obj.empty());
}

// Written text parses back to the same values: integers exactly, other numbers to the bit,
// infinities as the overflow the parser reads, control bytes escaped, other bytes as they are.
TEST(JsonWrite, ParsesBackToTheSameValues) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"null", "null"},
        {"[true,false]", "[true,false]"},
        {"-12", "-12"},
        {"-0", "-0"},
        {"0.1", "0.10000000000000001"},
        {"1e999", "1e999"},
        {"-1e999", "-1e999"},
        {"9007199254740993", "9007199254740992"},
        {"\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"", "\"a\\\"b\\\\c\\u000a\\u0001\xC3\xA9\""},
        {"{\"k\":[1,{\"x\":null}],\"k\":2}", "{\"k\":[1,{\"x\":null}],\"k\":2}"},
    };
    for (const auto& c : cases) {
        Value v, w;
        ASSERT_TRUE(qor::json::parse(c.in, std::strlen(c.in), v, 64).ok()) << c.in;
        const std::string text = qor::json::write(v);
        EXPECT_EQ(text, c.out) << c.in;
        ASSERT_TRUE(qor::json::parse(text.data(), text.size(), w, 64).ok()) << text;
        // Values are not compared directly; equal output text stands in for equal trees, and
        // numbers get a further check on their bits.
        EXPECT_EQ(qor::json::write(w), text);
        if (v.kind == Value::Kind::Number) {
            // Comparing bytes tells -0 from 0, which == would not.
            EXPECT_EQ(std::memcmp(&v.num, &w.num, sizeof v.num), 0) << c.in;
        }
    }
}

// The one string writer: quotes and backslashes always, control bytes in the form each writer
// of the system has always used, every other byte (UTF-8 and 0x7f included) unchanged.
TEST(JsonWrite, StringEscapesByControlForm) {
    using qor::json::ControlEscapes;
    const std::string in = std::string("q\"b\\ \n\r\t\b\f\x01\x1f\x7f \xC3\xA9");
    const struct {
        ControlEscapes form;
        const char* out;
    } rows[] = {
        {ControlEscapes::Unicode,
         "q\\\"b\\\\ \\u000a\\u000d\\u0009\\u0008\\u000c\\u0001\\u001f\x7f \xC3\xA9"},
        {ControlEscapes::Whitespace,
         "q\\\"b\\\\ \\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f \xC3\xA9"},
        {ControlEscapes::Letters, "q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xC3\xA9"},
    };
    for (const auto& r : rows) {
        const std::string esc = qor::json::escaped(in, r.form);
        EXPECT_EQ(esc, r.out);
        // escaped returns the body without the surrounding quotes, so they are added here to make
        // a document. The three forms differ in text but must decode to the same input.
        const std::string doc = "\"" + esc + "\"";
        Value v;
        ASSERT_TRUE(qor::json::parse(doc.data(), doc.size(), v, 4).ok()) << esc;
        EXPECT_EQ(v.str, in);
    }
}

}  // namespace

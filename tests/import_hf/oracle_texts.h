// Helpers of the tests that check qel's prompt ids against the tokenizer library's: JSON files
// of the oracle script, texts shown in failure messages, and the runtime's prompt-id line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "qor/base/file_io.h"
#include "qor/base/json.h"

namespace oracle {

using qor::json::Value;

inline std::string readJson(const std::string& path, Value& out) {
    std::string text;
    if (!qor::readWholeFile(path, text)) return "cannot read " + path;
    const qor::Status s = qor::json::parse(text.data(), text.size(), out, 64);
    return s.ok() ? "" : path + ": " + s.message();
}

inline bool intOf(const Value* v, int64_t& out) {
    return v && qor::json::exactInt64(*v, out);
}

// The text as a C string literal: control characters escaped, the rest as it is.
inline std::string shown(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

inline std::string joined(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
    return out;
}

// The ids of the runtime's "  [prompt] ids=..." line in `err`; false when there is none.
inline bool promptIds(const std::string& err, std::vector<int64_t>& ids) {
    const std::string tag = "  [prompt] ids=";
    const size_t at = err.find(tag);
    if (at == std::string::npos) return false;
    std::istringstream line(err.substr(at + tag.size(), err.find('\n', at) - at - tag.size()));
    ids.clear();
    for (int64_t id; line >> id;) ids.push_back(id);
    return true;
}

// Runs the oracle script for `kind` into `out` (the tests define QEL_NODE, QEL_NODE_MODULES and
// QEL_ORACLE_SCRIPT); its files are then in out/kind. An empty string, or what went wrong.
inline std::string runOracle(const std::string& out, const std::string& kind) {
    if (!std::filesystem::exists(QEL_NODE))
        return "Node.js (" QEL_NODE ") is missing: run scripts/setup.sh, which installs it";
    if (!std::filesystem::exists(QEL_NODE_MODULES "/tokenizers/package.json"))
        return "the npm package tokenizers is missing from " QEL_NODE_MODULES
               ": run scripts/setup.sh, which installs it there";
    const qel::testing::ProcessResult made = qel::testing::runProcess(
        {QEL_NODE, QEL_ORACLE_SCRIPT, out, kind}, {{"NODE_PATH", QEL_NODE_MODULES}});
    return made.code == 0 ? "" : "the oracle script failed: " + made.err;
}

// One text of expected.json and the library's ids for it.
struct Case {
    std::string text;
    std::vector<int64_t> ids;
};

// The cases of expected.json. qel puts one BOS at most before a text: one that opens with the
// BOS token (`bos`, -1 for none) keeps only its own, where the library gives two. An empty
// string, or what is wrong with the file.
inline std::string expectedCases(const Value& expected, int64_t bos, std::vector<Case>& out) {
    out.clear();
    if (expected.kind != Value::Kind::Array) return "expected.json is not an array";
    for (const Value& e : expected.arr) {
        Case c;
        const Value* t = e.get("text");
        const Value* list = e.get("ids");
        if (!t || t->kind != Value::Kind::String || !list || list->kind != Value::Kind::Array)
            return "expected.json: an entry without text or ids";
        c.text = t->str;
        for (const Value& id : list->arr) {
            c.ids.push_back(-1);
            if (!intOf(&id, c.ids.back())) return "expected.json: an id that is no integer";
        }
        if (bos >= 0 && c.ids.size() >= 2 && c.ids[0] == bos && c.ids[1] == bos)
            c.ids.erase(c.ids.begin());
        out.push_back(c);
    }
    return "";
}

// Runs every case through `run` (text to the result of `qel run` with QOR_PROMPT_IDS set),
// adds a failure for each text whose prompt ids are not the library's, and prints how many
// agree under `label`.
template <typename Run>
void checkCases(const std::vector<Case>& cases, const std::string& label, Run run) {
    size_t agree = 0;
    for (const Case& c : cases) {
        const auto r = run(c.text);
        std::vector<int64_t> got;
        const bool printed = promptIds(r.err, got);
        if (printed && r.code == 0 && got == c.ids) {
            ++agree;
            continue;
        }
        ADD_FAILURE() << label << ": " << shown(c.text) << "\n  expected: " << joined(c.ids)
                      << "\n  got:      "
                      << (printed ? joined(got)
                                  : "no prompt ids (exit " + std::to_string(r.code) + "): " + r.err)
                      << (printed && r.code ? "\n  and qel run failed: " + r.err : "");
    }
    std::cout << "[ oracle ] " << label << ": " << agree << " of " << cases.size()
              << " texts encode as the library does\n";
}

}  // namespace oracle

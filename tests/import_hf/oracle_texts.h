// Helpers of the tests that check qel's prompt ids against the tokenizer library's: JSON files
// of the oracle script, texts shown in failure messages, and the runtime's prompt-id line.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace oracle

// Source text into logical lines of tokens.
//
// Physical lines are cut at LF. A line whose brackets are left open continues on the next
// physical line (joined with one space) until they close; brackets inside string literals and
// comments do not count, and the comment of each joined line is dropped before joining so that
// it cannot swallow the lines after it. Brackets still open at the end of the text are an error
// naming the line of the outermost one.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "compiler_impl.h"

namespace qor::qels {

namespace {

bool isIdStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdChar(char c) {
    return isIdStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The operators, longest first where one begins another.
const char* const kOps[] = {"==", "!=", "<=", ">=", "=", "+", "-", "*", "/",
                            "%",  "<",  ">",  "(",  ")", ",", "[", "]", "."};

// Bracket balance of a logical line, fed one physical line at a time. The state of a string
// literal carries over a join (the tokenizer sees the joined text).
struct BracketScan {
    long balance = 0;
    bool inStr = false;
    bool escape = false;
    std::vector<std::pair<char, int>> open;  // unmatched openers with their physical line

    // Scans one physical line; returns the length of its code (up to a comment outside a
    // string literal, else the whole line).
    size_t add(const char* s, size_t n, int lineNo) {
        for (size_t i = 0; i < n; ++i) {
            const char c = s[i];
            if (inStr) {
                if (escape)
                    escape = false;
                else if (c == '\\')
                    escape = true;
                else if (c == '"')
                    inStr = false;
                continue;
            }
            if (c == '#') return i;
            if (c == '"') {
                inStr = true;
            } else if (c == '(' || c == '[') {
                ++balance;
                open.emplace_back(c, lineNo);
            } else if (c == ')' || c == ']') {
                --balance;
                if (!open.empty()) open.pop_back();
            }
        }
        return n;
    }
};

}  // namespace

bool Compiler::lex(std::string& err) {
    const std::string& s = src_;
    if (s.size() > kMaxSourceBytes) {
        long no = 1;
        for (size_t i = 0; i < kMaxSourceBytes; ++i) no += s[i] == '\n';
        err = "line " + std::to_string(no) + ": the source is too large (more than " +
              std::to_string(kMaxSourceBytes) + " bytes)";
        return false;
    }
    const size_t n = s.size();
    size_t pos = 0;
    int phys = 0;
    bool done = false;
    std::string text;
    std::vector<Tok> toks;  // the tokens of the line being read, then copied at their size
    while (!done) {
        // One logical line: a physical line and the lines its open brackets pull in.
        size_t end = s.find('\n', pos);
        if (end == std::string::npos) end = n, done = true;
        ++phys;
        const int first = phys;
        BracketScan scan;
        text.assign(s, pos, scan.add(s.data() + pos, end - pos, phys));
        pos = end + 1;
        while (scan.balance >= 1 && !done) {
            end = s.find('\n', pos);
            if (end == std::string::npos) end = n, done = true;
            ++phys;
            text += ' ';
            text.append(s, pos, scan.add(s.data() + pos, end - pos, phys));
            pos = end + 1;
        }
        if (scan.balance >= 1) {
            const auto& o = scan.open.empty() ? std::make_pair('(', first) : scan.open.front();
            err = "line " + std::to_string(o.second) + ": '" + std::string(1, o.first) +
                  "' is never closed";
            return false;
        }

        Line L;
        L.no = first;
        const char* t = text.c_str();
        const size_t tn = text.size();
        size_t i = 0;
        for (; i < tn && (t[i] == ' ' || t[i] == '\t'); ++i) L.indent += t[i] == '\t' ? 4 : 1;
        auto fail = [&](const std::string& what) {
            err = "line " + std::to_string(L.no) + ": " + what;
            return false;
        };
        while (i < tn) {
            const char c = t[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            if (c == '#') break;
            Tok tok;
            if (c == '"') {
                tok.k = Tok::Str;
                ++i;
                bool closed = false;
                while (i < tn) {
                    char d = t[i];
                    if (d == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (d == '\\' && i + 1 < tn) {
                        char e = t[i + 1];
                        tok.s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                        i += 2;
                    } else {
                        tok.s += d;
                        ++i;
                    }
                    if (tok.s.size() > kMaxStringBytes)
                        return fail("string literal too long (more than " +
                                    std::to_string(kMaxStringBytes) + " bytes)");
                }
                if (!closed) return fail("unterminated string");
            } else if (c == '0' && i + 1 < tn && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
                tok.k = Tok::Num;
                const size_t j = i;
                i += 2;
                uint64_t v = 0;
                for (int h; i < tn && (h = hexValue(t[i])) >= 0; ++i)
                    v = v * 16 + static_cast<uint64_t>(h);
                tok.num = static_cast<double>(v);
                tok.s.assign(t + j, i - j);
            } else if (isDigit(c) || (c == '.' && i + 1 < tn && isDigit(t[i + 1]))) {
                tok.k = Tok::Num;
                char* stop = nullptr;
                tok.num = std::strtod(t + i, &stop);
                const size_t j = static_cast<size_t>(stop - t);
                tok.s.assign(t + i, j - i);
                i = j;
            } else if (isIdStart(c)) {
                tok.k = Tok::Id;
                size_t j = i;
                while (j < tn && isIdChar(t[j])) ++j;
                tok.s.assign(t + i, j - i);
                i = j;
            } else {
                const char* found = nullptr;
                for (const char* o : kOps) {
                    if (o[0] == c && (o[1] == 0 || (i + 1 < tn && t[i + 1] == o[1]))) {
                        found = o;
                        break;
                    }
                }
                if (!found) return fail(std::string("unexpected character '") + c + "'");
                tok.k = Tok::Op;
                tok.s = found;
                i += tok.s.size();
            }
            toks.push_back(std::move(tok));
        }
        // Blank lines take part in nothing after this: only lines with tokens are kept.
        L.blank = toks.empty();
        if (!L.blank) {
            L.toks.assign(std::make_move_iterator(toks.begin()),
                          std::make_move_iterator(toks.end()));
            toks.clear();
            lines_.push_back(std::move(L));
        }
    }
    return true;
}

}  // namespace qor::qels

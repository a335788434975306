// Declarative UI statements (widget commands for the host) and drawing statements (calls on
// the window canvas).
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "compiler_impl.h"

namespace qor::qels {

using namespace qor::qelb;

namespace {

// One row ties an icon name to two numbers that iconWord packs into a single word: codepoint fills
// the low 16 bits and legacy starts at bit 16. A legacy value must stay below 0x8000, or it would
// run into bit 31, which marks a found icon.
struct Icon {
    const char* name;
    uint16_t codepoint;
    uint16_t legacy;
};

// Several names may share numbers: "gear" and "settings" are full aliases, while "gear_outlined"
// has its own codepoint but keeps legacy number 4. The search takes the first row that matches, so
// a second row with the same name would never be reached.
const Icon kIcons[] = {
    {"none", 0x0000, 0},
    {"back", 0xE092, 1},
    {"forward", 0xE09B, 2},
    {"close", 0xE16A, 3},
    {"gear", 0xE57F, 4},
    {"settings", 0xE57F, 4},
    {"search", 0xE567, 5},
    {"check", 0xE156, 6},
    {"add", 0xE047, 7},
    {"remove", 0xE516, 8},
    {"chevron", 0xE15F, 9},
    {"more", 0xE401, 10},
    {"star", 0xE5F9, 11},
    {"download", 0xE201, 12},
    {"delete", 0xE1B9, 13},
    {"send", 0xE571, 14},
    {"image", 0xE332, 15},
    {"play", 0xE4CB, 16},
    {"pause", 0xE47C, 17},
    {"home", 0xE318, 18},
    {"person", 0xE491, 19},
    {"lock", 0xE3AE, 20},
    {"info", 0xE33C, 21},
    {"edit", 0xE21A, 22},
    {"refresh", 0xE514, 23},
    {"apps", 0xE08F, 24},
    {"games", 0xE2D1, 25},
    {"theme", 0xE37A, 26},
    {"update", 0xE637, 27},
    {"checkcircle", 0xE159, 28},
    {"deletesweep", 0xE1BC, 29},
    {"stopcircle", 0xE607, 30},
    {"cloudoff", 0xE173, 31},
    {"apps_outlined", 0xEE80, 24},
    {"gear_outlined", 0xF36E, 4},
    {"theme_outlined", 0xF162, 26},
    {"update_outlined", 0xEFAB, 27},
    {"stop_outlined", 0xF3E9, 30},
    {"cloudoff_outlined", 0xEF61, 31},
    {"star_border", 0xE5FA, 11},
    {"star_half", 0xE5FC, 11},
};
// Adding or removing a row means changing this count too, or the build stops here.
static_assert(sizeof kIcons / sizeof kIcons[0] == 41, "41 icons");

}  // namespace

// Packs the matching row with bit 31 set: "back" gives 0x80000000 | 1 << 16 | 0xE092 = 0x8001E092.
// The flag keeps "none", which gives 0x80000000, distinct from an unknown name, which gives 0 and
// raises no error. The comparison is case-sensitive.
uint32_t iconWord(const std::string& name) {
    for (const Icon& i : kIcons)
        if (name == i.name) return 0x80000000u | (uint32_t(i.legacy) << 16) | i.codepoint;
    return 0;
}

// An unknown name gives 0, the same as naming no style, so a misspelt style compiles without a
// message.
uint32_t styleId(const std::string& n) {
    if (n == "small") return 1;
    if (n == "label") return 2;
    if (n == "labelsmall" || n == "label_small") return 3;
    if (n == "title") return 4;
    if (n == "big") return 5;
    if (n == "headline") return 6;
    if (n == "display") return 7;
    if (n == "mono") return 8;
    return 0;
}

// The default name "filled" has no row of its own; it gets 0 by falling through, as does any
// unknown name.
uint32_t buttonVariant(const std::string& n) {
    if (n == "tonal") return 1;
    if (n == "outlined") return 2;
    if (n == "flat" || n == "text") return 3;
    if (n == "icon") return 4;
    if (n == "danger") return 5;
    return 0;
}

// The fallback is 1 and not 0, because 0 already means "linear".
uint32_t curveId(const std::string& n) {
    if (n == "linear") return 0;
    if (n == "easein") return 2;
    if (n == "easeout") return 3;
    if (n == "easeinout") return 4;
    if (n == "decelerate") return 5;
    if (n == "accelerate") return 6;
    return 1;  // "ease" and every other name
}

// Emits one widget command as six consecutive words: the opcode, then a, b, c, d and s. The
// operands are slot numbers, not values; a negative one means the operand was not given, and its
// word stays 0.
void Compiler::ui2Cmd(uint32_t uiop, int a, int b, int c, int d, int s) {
    const int base = slotArea(6);
    // The words are cleared first because the copy loop below skips absent operands, which would
    // otherwise leave their words unset.
    for (int i = 0; i < 6; ++i) constInto(base + i, 0);
    const int o = intConst(uiop);
    const int src[6] = {o, a, b, c, d, s};
    for (int i = 0; i < 6; ++i)
        if (src[i] >= 0)
            emit(op(O_MOV, kTypeI32), static_cast<uint32_t>(base + i),
                 static_cast<uint32_t>(src[i]), 0);
    // The system call is given the first slot of the area and a new slot for its result, which
    // nothing here reads.
    emit(O_SYSCALL, SYS_UI_CMD, static_cast<uint32_t>(newSlot()), static_cast<uint32_t>(base));
}

void Compiler::ui2Cmd1(uint32_t uiop) {
    ui2Cmd(uiop, -1, -1, -1, -1, -1);
}

// Reads one optional 32-bit argument at p and leaves its slot number in slot. With no argument to
// read, the default is used and p stays put, so the caller can try the same token as something
// else. It fails on a literal that does not fit a word and on an expression that yields a string.
bool Compiler::intArg(const Line& L, size_t& p, uint32_t def, int& slot, std::string& err) {
    // A string or an operator other than "(" cannot start a number here. It is left unread, so in
    // `button "Save"` the id becomes 0 and the string is still there for the label.
    if (p >= L.toks.size() || L.toks[p].k == Tok::Str ||
        (L.toks[p].k == Tok::Op && L.toks[p].s != "(")) {
        slot = intConst(def);
        return true;
    }
    const Tok& t = L.toks[p];
    // A literal is a whole argument and is not passed to expr, so `pad 8 4` reads as two
    // arguments.
    if (t.k == Tok::Num) {
        uint32_t w;
        if (!wordOf(t.num, w)) {
            err = at(L) + "number out of range for a 32-bit word: " + t.s;
            return false;
        }
        ++p;
        slot = intConst(w);
        return true;
    }
    // An identifier or "(": an expression; one that does not compile leaves the default.
    const size_t start = p;
    // The message of a failed attempt is dropped on purpose, since the token may be a word meant
    // for the caller. In `animated easein`, if easein does not compile as a number, the default
    // 200 is used, p goes back, and the caller reads easein as the curve.
    std::string ignored;
    EValue v;
    if (!expr(L, p, v, ignored)) {
        p = start;
        slot = intConst(def);
        return true;
    }
    // An expression that compiles but is a string is an error and does not fall back to the
    // default.
    if (v.isStr || v.slot < 0) {
        err = at(L) + "expected a number, not a string";
        return false;
    }
    slot = wordI32(v);
    return true;
}

// A visible program name wins over an icon of the same name, so a variable called `star` is
// evaluated as a number. Any other identifier is looked up as an icon, and an unknown one becomes
// 0 without an error.
bool Compiler::iconArg(const Line& L, size_t& p, int& slot, std::string& err) {
    if (isId(L, p) && !visibleName(L.toks[p].s)) {
        slot = intConst(iconWord(L.toks[p].s));
        ++p;
        return true;
    }
    return intArg(L, p, 0, slot, err);
}

namespace {

// A token as a message shows it: a string literal in quotes with its line feeds, tabs, quotes,
// backslashes and other control bytes escaped (the message stays one line), cut after 40 bytes.
std::string shown(const Tok& t) {
    if (t.k != Tok::Str) return t.s;
    std::string out = "\"";
    for (size_t i = 0; i < t.s.size(); ++i) {
        // The limit counts bytes of the literal before escaping, so the text shown can be longer
        // than 40 characters when many of them are escaped.
        if (i == 40) {
            out += "...";
            break;
        }
        // The unsigned type matters for the range test below: as a negative char, a byte from 0x80
        // up would count as less than 0x20 and be escaped. As it is, UTF-8 text passes through
        // unchanged.
        const unsigned char c = static_cast<unsigned char>(t.s[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f) {
            // The longest result, such as \x1f, takes four characters and the NUL, so eight bytes
            // are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace

// Rejects tokens left over once a statement has read its arguments, naming the first of them. This
// is where a misplaced or unknown option surfaces when the parser before it simply stopped
// reading.
bool Compiler::finishStmt(const Line& L, size_t p, const std::string& keyword, std::string& err) {
    if (p < L.toks.size()) {
        err = at(L) + "unexpected '" + shown(L.toks[p]) + "' after " + keyword;
        return false;
    }
    return true;
}

// Emits the opening command, compiles the deeper lines as children, then emits UI_OP_END, so each
// container that compiles is closed by its own end command. On success, line has moved past the
// container's line and its block.
bool Compiler::containerStmt(size_t& line, uint32_t uiop, int a, int b, int c, int d,
                             std::string& err) {
    // The indent is read before line moves on, because childBlock needs the container's own depth
    // to tell which lines are deeper.
    const int ownIndent = lines_[line].indent;
    ui2Cmd(uiop, a, b, c, d, -1);
    ++line;
    if (!childBlock(line, ownIndent, err)) return false;
    ui2Cmd1(UI_OP_END);
    return true;
}

// Tries the line as a widget, surface or buffer statement. True with claimed false means the line
// is not one of these and line is unchanged; true with claimed true means it was compiled and line
// has advanced; false means err holds a message.
bool Compiler::ui2Stmt(size_t& line, int /*indent*/, bool& claimed, std::string& err) {
    // The reference stays on this statement's tokens after line is advanced, and the leaf and
    // buffer paths rely on that when they go on using L.
    const Line& L = lines_[line];
    claimed = false;
    // Keywords are not reserved: `row = 3` and `row[2] = 1` are left for the other statement
    // parsers, so a program may have a variable with a widget's name.
    if (!isId(L, 0) || isOp(L, 1, "=") || isOp(L, 1, "[")) return true;
    const std::string& kw = L.toks[0].s;
    // In the same way, a program function named like a widget is called when "(" follows. Without
    // such a function, the parenthesis starts an ordinary argument, as in `col (n + 4)`.
    if (isOp(L, 1, "(") && isFunc(kw)) return true;
    // A new widget needs both an entry here and a branch below. With only the entry it falls
    // through to the end and is not claimed; with only the branch it is turned away before
    // reaching it.
    static const std::unordered_set<std::string> kKeywords = {"buf",
                                                              "strcopy",
                                                              "storetext",
                                                              "fmt",
                                                              "ui",
                                                              "uitheme",
                                                              "uitheme_mode",
                                                              "show",
                                                              "col",
                                                              "column",
                                                              "row",
                                                              "stack",
                                                              "center",
                                                              "pad",
                                                              "padding",
                                                              "sized",
                                                              "expand",
                                                              "scroll",
                                                              "tap",
                                                              "inkwell",
                                                              "card",
                                                              "animated",
                                                              "route",
                                                              "navrail",
                                                              "navbar",
                                                              "navigationbar",
                                                              "text",
                                                              "button",
                                                              "listtile",
                                                              "switch",
                                                              "divider",
                                                              "icon",
                                                              "spacer",
                                                              "image",
                                                              "progress",
                                                              "appbar",
                                                              "field",
                                                              "fab",
                                                              "floatingactionbutton",
                                                              "iconbutton",
                                                              "iconbtn"};
    // `text` followed by a number, as in `text 10 20 "hi"`, is the canvas drawing form that uiStmt
    // compiles, so it is not claimed here.
    if (!kKeywords.count(kw) || (kw == "text" && isKind(L, 1, Tok::Num))) {
        if (ui2Debug_)
            std::fprintf(stderr, "[ui2] line %d: '%s' is not a widget statement\n", L.no,
                         kw.c_str());
        return true;
    }
    claimed = true;
    size_t p = 1;
    // All these helpers share p, so each call takes the next argument. The chained tests in the
    // branches below therefore fix the argument order of every statement, and reordering them
    // changes the syntax.
    auto ia = [&](uint32_t def, int& slot) { return intArg(L, p, def, slot, err); };
    auto konst = [&](uint32_t v) { return intConst(v); };
    // Any identifier at this place is consumed as a style name, even one that is a variable in the
    // program.
    auto style = [&]() {
        uint32_t s = 0;
        if (isId(L, p)) s = styleId(L.toks[p++].s);
        return konst(s);
    };
    // Requires a literal number, unlike ia, which also accepts expressions and defaults. The usage
    // text appears only when no number is present, so callers that have already checked for one
    // pass an empty string.
    auto numWord = [&](const std::string& usage, uint32_t& w) {
        if (!isKind(L, p, Tok::Num)) {
            err = at(L) + usage;
            return false;
        }
        if (!wordOf(L.toks[p].num, w)) {
            err = at(L) + "number out of range for a 32-bit word: " + L.toks[p].s;
            return false;
        }
        ++p;
        return true;
    };
    // Finishes a widget without children: emits its command, steps to the next line and rejects
    // leftover tokens.
    auto leaf = [&](uint32_t uiop, int a, int b, int c, int d, int s) {
        ui2Cmd(uiop, a, b, c, d, s);
        ++line;
        return finishStmt(L, p, kw, err);
    };
    // A slot that a branch leaves at -1 reaches ui2Cmd as an absent operand and becomes a zero
    // word.
    int a = -1, b = -1, c = -1, d = -1;

    // Buffer statements.
    if (kw == "buf" || kw == "strcopy" || kw == "storetext" || kw == "fmt") {
        ++line;
        return bufferStmt(L, err);
    }

    // Surface statements.
    if (kw == "ui") {
        int title;
        // The title is required, while the two numbers fall back to 900 and 600.
        if (!ui2Str(L, p, title, err) || !ia(900, a) || !ia(600, b)) return false;
        const int base = emitWords({{title, 0}, {a, 0}, {b, 0}, {-1, 0}, {-1, 0}, {-1, 0}});
        emit(O_SYSCALL, SYS_UI_OPEN, static_cast<uint32_t>(newSlot()), static_cast<uint32_t>(base));
        ++line;
        return true;
    }
    if (kw == "uitheme" || kw == "uitheme_mode") {
        EValue v;
        int s;
        // This goes to expr directly instead of ia, so a missing or non-numeric value is an error
        // and not a silent default.
        if (!expr(L, p, v, err) ||
            !i32Slot(L, v, s, err, "uitheme needs a number: 0 dark, 1 light"))
            return false;
        const int base = emitWords({{s, 0}});
        emit(O_SYSCALL, SYS_UI_THEME, static_cast<uint32_t>(newSlot()),
             static_cast<uint32_t>(base));
        ++line;
        return true;
    }
    if (kw == "show") {
        // The area is sized by kPresentResultWords and not by the six words of a widget command,
        // so it must follow that constant if the constant changes.
        const int base = emitWords(std::vector<Word>(kPresentResultWords, Word{-1, 0}));
        emit(O_SYSCALL, SYS_UI_PRESENT, static_cast<uint32_t>(newSlot()),
             static_cast<uint32_t>(base));
        ++line;
        return true;
    }

    // Containers: the command, the deeper lines as children, the end command.
    if (kw == "col" || kw == "column" || kw == "row") {
        if (!ia(8, a)) return false;
        return containerStmt(line, kw == "row" ? UI_OP_ROW : UI_OP_COLUMN, a, b, c, d, err);
    }
    if (kw == "stack") return containerStmt(line, UI_OP_STACK, a, b, c, d, err);
    if (kw == "center") return containerStmt(line, UI_OP_CENTER, a, b, c, d, err);
    if (kw == "pad" || kw == "padding") {
        if (!ia(0, a) || !ia(0, b) || !ia(0, c) || !ia(0, d)) return false;
        return containerStmt(line, UI_OP_PADDING, a, b, c, d, err);
    }
    if (kw == "sized") {
        if (!ia(0, a) || !ia(0, b)) return false;
        return containerStmt(line, UI_OP_SIZED, a, b, c, d, err);
    }
    if (kw == "expand" || kw == "scroll" || kw == "tap" || kw == "inkwell") {
        const bool tap = kw == "tap" || kw == "inkwell";
        // The defaults differ: `tap` without a number passes 0, while `expand` and `scroll` pass
        // 1.
        if (!ia(tap ? 0 : 1, a)) return false;
        const uint32_t o = kw == "expand"   ? UI_OP_EXPAND
                           : kw == "scroll" ? UI_OP_SCROLL
                                            : UI_OP_TAP;
        return containerStmt(line, o, a, b, c, d, err);
    }
    if (kw == "card") {
        if (!ia(1, a) || !ia(0, b)) return false;
        return containerStmt(line, UI_OP_CARD, a, b, c, d, err);
    }
    if (kw == "animated") {
        if (!ia(200, a)) return false;
        // The number and the curve are both optional: `animated 300 easein` passes 300 and 2,
        // while plain `animated` passes 200 and 1.
        std::string curve = "ease";
        if (isId(L, p)) curve = L.toks[p++].s;
        b = konst(curveId(curve));
        return containerStmt(line, UI_OP_ANIMATED, a, b, c, d, err);
    }
    if (kw == "route") {
        if (!ia(1, a) || !ia(1, b)) return false;
        return containerStmt(line, UI_OP_ROUTE, a, b, c, d, err);
    }
    if (kw == "navrail" || kw == "navbar" || kw == "navigationbar") {
        const bool rail = kw == "navrail";
        // The two forms read the same three numbers, but the second defaults to 12 for a rail and
        // to 0 for a bar. The fourth operand is fixed and cannot be set from the statement.
        if (!ia(0, a) || !ia(rail ? 12 : 0, b) || !ia(0, c)) return false;
        d = konst(NAV_INDICATOR);
        return containerStmt(line, rail ? UI_OP_NAVRAIL : UI_OP_NAVBAR, a, b, c, d, err);
    }

    // Leaf widgets.
    if (kw == "text" && !isKind(L, 1, Tok::Num)) {
        int s;
        if (!ui2Str(L, p, s, err)) return false;
        // The word after the string is always taken as the style, so a number that starts with a
        // variable name needs a style before it or parentheses around it. `text "Hi" title 5`
        // gives style 4 and c = 5.
        b = style();
        if (!ia(0, c) || !ia(0, d)) return false;
        return leaf(UI_OP_TEXT, s, b, c, d, -1);
    }
    if (kw == "button") {
        int label;
        if (!ia(0, a) || !ui2Str(L, p, label, err)) return false;
        // The first word after the label is the variant and the second the style, so a style needs
        // a variant before it: `button 3 "Save" tonal small` passes variant 1 and style 1.
        std::string variant = "filled";
        if (isId(L, p)) variant = L.toks[p++].s;
        b = konst(buttonVariant(variant));
        d = style();
        return leaf(UI_OP_BUTTON, a, b, label, d, -1);
    }
    if (kw == "listtile") {
        int title;
        if (!ia(0, a) || !ui2Str(L, p, title, err)) return false;
        Binding sv;
        // The second text is optional, so the next token is taken as text only if it is a literal
        // or names an array, a string variable or a string constant. Any other word is left for
        // iconArg: in `listtile 4 "Wifi" gear`, d stays absent and the icon word is 0x8004E57F.
        if (isKind(L, p, Tok::Str) ||
            (isId(L, p) && (arrayNamed(L.toks[p].s) || stringVarNamed(L.toks[p].s, sv) ||
                            constStr_.count(L.toks[p].s)))) {
            if (!ui2Str(L, p, d, err)) return false;
        }
        if (!iconArg(L, p, b, err)) return false;
        return leaf(UI_OP_LISTTILE, a, b, title, d, -1);
    }
    if (kw == "switch") {
        if (!ia(0, a)) return false;
        // A bare word is never evaluated: on, true and yes give 1, and any other word, a
        // variable's name included, gives 0. A variable's value has to be written in parentheses,
        // as in `switch 5 (x)`, which goes through ia.
        if (isId(L, p)) {
            const std::string& w = L.toks[p++].s;
            b = konst(w == "on" || w == "true" || w == "yes" ? 1 : 0);
        } else if (!ia(0, b)) {
            return false;
        }
        // The label must be a literal, and the command carries its address without the length.
        if (isKind(L, p, Tok::Str)) {
            uint32_t ptr, len;
            stringLit(L.toks[p++].s, ptr, len);
            c = konst(ptr);
        }
        return leaf(UI_OP_SWITCH, a, b, c, d, -1);
    }
    if (kw == "divider") {
        if (!ia(0, a)) return false;
        return leaf(UI_OP_DIVIDER, a, b, c, d, -1);
    }
    if (kw == "icon") {
        if (!iconArg(L, p, a, err) || !ia(24, b) || !ia(0, c)) return false;
        return leaf(UI_OP_ICON, a, b, c, d, -1);
    }
    if (kw == "spacer") {
        if (!ia(8, a) || !ia(0, b)) return false;
        return leaf(UI_OP_SPACER, a, b, c, d, -1);
    }
    if (kw == "image") {
        if (!ia(0, a) || !ia(0, b) || !ia(0, c)) return false;
        return leaf(UI_OP_IMAGE, a, b, c, d, -1);
    }
    if (kw == "progress") {
        if (!ia(1000, a)) return false;
        return leaf(UI_OP_PROGRESS, a, b, c, d, -1);
    }
    if (kw == "appbar") {
        int title;
        if (!ui2Str(L, p, title, err)) return false;
        uint32_t back = 0, backId = 0, icon = 0, trailing = 0;
        bool trailingGiven = false;
        // The first `back` after the title is always the flag and not the icon of that name, and
        // it has to come before the icon. A number right after it is the back id, which is
        // otherwise 1.
        if (isId(L, p, "back")) {
            ++p;
            back = 1;
            backId = 1;
            if (isKind(L, p, Tok::Num) && !numWord("", backId)) return false;
        }
        if (isId(L, p)) icon = iconWord(L.toks[p++].s);
        if (isKind(L, p, Tok::Num)) {
            if (!numWord("", trailing)) return false;
            // The id shares a word with the back flag and has just its upper 16 bits, so 65536
            // would be shifted out of it.
            if (trailing > 0xFFFF) {
                err = at(L) + "appbar: the trailing id must be 0..65535";
                return false;
            }
            trailingGiven = true;
        }
        // An icon without an id gets trailing id 2, while an id that was written, even 0, is kept.
        // An unknown icon name gives 0 and so gets no default id.
        if ((icon != 0 || trailingGiven) && !trailingGiven) trailing = 2;
        // For `appbar "Home" back 7 search 9` the first operand is 9 << 16 | 1 = 0x00090001,
        // followed by the title, the icon word 0x8005E567 and the back id 7.
        return leaf(UI_OP_APPBAR, konst((trailing << 16) | back), title, konst(icon), konst(backId),
                    -1);
    }
    if (kw == "field") {
        const std::string usage = "expected: field <id> <name> <capacity> [hint]";
        uint32_t id;
        if (!numWord(usage, id)) return false;
        if (!isId(L, p)) {
            err = at(L) + "field needs a variable name";
            return false;
        }
        const std::string name = L.toks[p++].s;
        if (!isKind(L, p, Tok::Num)) {
            err = at(L) + "field needs a buffer capacity in bytes";
            return false;
        }
        const double cap = std::trunc(L.toks[p++].num);
        // Fractions are already cut off, so 2.9 counts as 2 and 1.9 is refused. The negated test
        // also refuses NaN, which `cap < 2` would let through.
        if (!(cap >= 2)) {
            err = at(L) + "field capacity must leave room for at least one byte and the NUL";
            return false;
        }
        // This bound has to come before the casts below, which turn the double into integer types.
        if (cap > kMaxFieldBytes) {
            err = at(L) + "field capacity must be at most " + std::to_string(kMaxFieldBytes) +
                  " bytes";
            return false;
        }
        std::string hint;
        if (isKind(L, p, Tok::Str)) hint = L.toks[p++].s;
        uint32_t flags = 0;
        // The two flags can be combined but only in this order; in `password multiline` the second
        // word is left over and finishStmt reports it.
        if (isId(L, p, "multiline")) flags |= TF_MULTILINE, ++p;
        if (isId(L, p, "password")) flags |= TF_PASSWORD, ++p;
        // The field's text lives in zero-filled data reserved at compile time, so it starts as an
        // empty string and its address is a constant. Binding the name as a string variable lets
        // later statements read what the field holds.
        Binding bnd;
        bnd.kind = Binding::Str;
        bnd.ptrKnown = true;
        bnd.ptr = dataZeros(static_cast<size_t>(cap));
        int hs = -1;
        // An empty hint is treated like a missing one, and its word stays 0.
        if (!hint.empty()) {
            uint32_t hp, hl;
            stringLit(hint, hp, hl);
            hs = konst(hp);
        }
        locals_[name] = bnd;
        return leaf(UI_OP_TEXTFIELD, konst(id), konst(bnd.ptr), konst(static_cast<uint32_t>(cap)),
                    konst(flags), hs);
    }
    if (kw == "fab" || kw == "floatingactionbutton") {
        uint32_t id;
        if (!numWord("expected: fab <id> <icon> [small|large] [tonal|outlined]", id)) return false;
        uint32_t icon = 0, size = 56, variant = FAB_FILLED;
        int label = -1;
        // The first word is always the icon, so a size or variant needs an icon name before it,
        // `none` if there is to be no icon.
        if (isId(L, p)) icon = iconWord(L.toks[p++].s);
        // Options may come in any order and a later one replaces an earlier one of its kind: `fab
        // 1 add large tonal` gives size 96 and FAB_TONAL. An unknown word ends the loop and is
        // reported by finishStmt.
        while (isId(L, p)) {
            const std::string& m = L.toks[p].s;
            if (m == "small")
                size = 40;
            else if (m == "large")
                size = 96;
            else if (m == "tonal")
                variant = FAB_TONAL;
            else if (m == "outlined")
                variant = FAB_OUTLINED;
            else if (m == "extended") {
                // The label that follows `extended` ends the options, so sizes and variants must
                // stand before it.
                ++p;
                if (!ui2Str(L, p, label, err)) return false;
                break;
            } else
                break;
            ++p;
        }
        return leaf(UI_OP_FAB, konst(id), konst(size), konst(icon), konst(variant), label);
    }
    if (kw == "iconbutton" || kw == "iconbtn") {
        uint32_t id;
        if (!numWord("expected: iconbutton <id> <icon> [variant] [size]", id)) return false;
        uint32_t icon = 0, variant = ICONBTN_STANDARD, size = 40;
        if (isId(L, p)) icon = iconWord(L.toks[p++].s);
        // The variant must come before the size, and an unknown one is an error here, unlike the
        // variant of `button`, which falls back to 0.
        if (isId(L, p)) {
            const std::string& v = L.toks[p].s;
            if (v == "filled")
                variant = ICONBTN_FILLED;
            else if (v == "tonal")
                variant = ICONBTN_TONAL;
            else if (v == "outlined")
                variant = ICONBTN_OUTLINED;
            else {
                err = at(L) + "unknown icon button variant '" + v + "'";
                return false;
            }
            ++p;
        }
        if (isKind(L, p, Tok::Num) && !numWord("", size)) return false;
        return leaf(UI_OP_ICONBUTTON, konst(id), konst(icon), konst(variant), konst(size), -1);
    }

    // Reached only if a name in kKeywords has no branch above; the line is then handed back as not
    // claimed, with line unchanged.
    claimed = false;
    if (ui2Debug_)
        std::fprintf(stderr, "[ui2] line %d: '%s' is not a widget statement\n", L.no, kw.c_str());
    return true;
}

// Compiles one drawing statement into a six-word area and a system call. Operands are evaluated
// from left to right, each into the next word, and words without an operand stay 0.
bool Compiler::uiStmt(const Line& L, std::string& err) {
    const std::string& kw = L.toks[0].s;
    // Any keyword not listed here becomes SYS_SLEEP_MS, so the caller must pass only drawing
    // keywords and the sleep statement.
    const uint32_t sys = kw == "win"       ? SYS_WIN_OPEN
                         : kw == "clear"   ? SYS_CLEAR
                         : kw == "rect"    ? SYS_RECT
                         : kw == "line"    ? SYS_LINE
                         : kw == "circle"  ? SYS_CIRCLE
                         : kw == "text"    ? SYS_TEXT
                         : kw == "present" ? SYS_PRESENT
                                           : SYS_SLEEP_MS;
    const int base = slotArea(6);
    for (int i = 0; i < 6; ++i) constInto(base + i, 0);
    auto word = [&](int i) { return static_cast<uint32_t>(base + i); };
    size_t p = 1;
    int w = 0;
    // The title takes words 0 and 1 as address and length, so the operands after it start at word
    // 2 and at most four fit.
    if (kw == "win") {
        if (!isKind(L, 1, Tok::Str)) {
            err = at(L) + "win needs a title string";
            return false;
        }
        uint32_t ptr, len;
        stringLit(L.toks[1].s, ptr, len);
        constInto(base, ptr);
        constInto(base + 1, len);
        p = 2;
        w = 2;
    }
    while (p < L.toks.size()) {
        if (w >= 6) {
            err = at(L) + "too many arguments";
            return false;
        }
        const Tok& t = L.toks[p];
        // Two operands come before the text, which then fills two words at once, so w jumps to 4
        // and at most two more operands fit.
        if (kw == "text" && w == 2) {
            // The text: words 2 and 3 hold its address and length.
            Binding sv;
            if (t.k == Tok::Str) {
                uint32_t ptr, len;
                stringLit(t.s, ptr, len);
                constInto(base + 2, ptr);
                constInto(base + 3, len);
                // A name followed by "[" is an indexed expression and not the whole string, so it
                // goes to expr below.
                ++p;
            } else if (t.k == Tok::Id && !isOp(L, p + 1, "[") && stringVarNamed(t.s, sv)) {
                // An address known at compile time is stored as a constant; otherwise it is copied
                // at run time from the slot that holds it.
                if (sv.ptrKnown)
                    constInto(base + 2, sv.ptr);
                else
                    emit(op(O_MOV, kTypeI32), word(2), static_cast<uint32_t>(sv.slot), 0);
                constInto(base + 3, sv.len);
                ++p;
            } else {
                if (t.k == Tok::Num) {
                    err = at(L) + "text needs a string";
                    return false;
                }
                EValue v;
                if (!expr(L, p, v, err)) return false;
                if (!v.isStr) {
                    err = at(L) + "text needs a string";
                    return false;
                }
                if (v.ptrSlot >= 0)
                    emit(op(O_MOV, kTypeI32), word(2), static_cast<uint32_t>(v.ptrSlot), 0);
                else
                    constInto(base + 2, v.ptr);
                constInto(base + 3, v.len);
            }
            w = 4;
            continue;
        }
        if (t.k == Tok::Num) {
            uint32_t v;
            if (!wordOf(t.num, v)) {
                err = at(L) + "number out of range for a 32-bit word: " + t.s;
                return false;
            }
            constInto(base + w, v);
            ++p;
            // A number is a whole operand: one that goes on as an expression is written in
            // parentheses ("-" starts the next operand).
            static const char* const kBinary[] = {"+", "*",  "/",  "%",  "<",
                                                  ">", "<=", ">=", "==", "!="};
            // Without this check, `rect 10 + 5` would store 10 and then try to read "+" as the
            // next operand, giving a less helpful message. The form `(10 + 5)` takes the
            // expression path and fills one word.
            for (const char* o : kBinary)
                if (isOp(L, p, o)) {
                    err = at(L) + "unexpected '" + o + "' after " + t.s + ": an operand that " +
                          "goes on after a number needs parentheses, as in (" + t.s + " " + o +
                          " ...)";
                    return false;
                }
        } else {
            EValue v;
            if (!expr(L, p, v, err)) return false;
            if (v.isStr) {
                err = at(L) + "unexpected string argument";
                return false;
            }
            if (v.slot < 0) {
                err = at(L) + "expected a number, not a string";
                return false;
            }
            emit(op(O_MOV, kTypeI32), word(w), static_cast<uint32_t>(wordI32(v)), 0);
        }
        ++w;
    }
    // Word 4 defaults to 1 instead of 0 when no operand reached it: `win "T" 640 480` ends with w
    // = 4 and gets 1, while `win "T" 640 480 0` ends with w = 5 and keeps its 0.
    if (kw == "win" && w < 5) constInto(base + 4, 1);
    emit(O_SYSCALL, sys, static_cast<uint32_t>(newSlot()), static_cast<uint32_t>(base));
    return true;
}

}  // namespace qor::qels

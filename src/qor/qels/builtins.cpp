// Built-in functions (one host call each) and the statements that fill buffers.
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "compiler_impl.h"

namespace qor::qels {

using namespace qor::qelb;

namespace {

// Compiles calls to built-ins and the four buffer statements into single host calls. A row of
// kDefs gives each built-in its call number and its Kind, and builtin() parses the operands by
// that Kind. Operands are collected as Words, which emitWords lays out in consecutive slots before
// one O_SYSCALL is emitted with the first slot. `buf` records a capacity in bufCapacity_ under the
// buffer's address, and bufferOperand looks it up there, so a local buffer must be declared above
// its first use. Parsing stops at the first error, with false returned and the text in err.
enum class Kind {
    Zeros,      // name only: `words` argument words, all 0
    Result,     // one word of the host's present block; optional "()"
    FieldLen,   // a literal field id 1..8
    StoreLoad,  // an optional URL
    TextW,      // a string and a style name
    Ops,        // operands as in `ops`: n number, s string, b buffer, z a constant 0
};

// One spelling of a built-in. Aliases such as uiw and uiwidth are separate rows with the same call
// and word.
struct Def {
    const char* name;
    uint32_t sys;
    Kind kind;
    // The letters stand in the order of the host's argument words. A b yields two words, address
    // and capacity, and the other letters one, so "nb" passes three.
    const char* ops;      // Ops: the operands; Zeros: unused
    uint32_t word;        // Zeros: the word count; Result: the word index
    const char* numText;  // the message for a string where a number belongs (null: general)
};

// A suffix, not a whole message: builtin() recognises it by its address and puts the name in
// front, as in "fetchgot needs a job id". Rows must point at this very array, since an equal
// literal elsewhere would be printed without the name.
const char kJobText[] = " needs a job id";

// A new built-in whose operands fit an existing Kind needs only a row here, as both isBuiltin and
// builtin() work from this table.
const Def kDefs[] = {
    {"show", SYS_UI_PRESENT, Kind::Zeros, "", kPresentResultWords, nullptr},
    {"poll", SYS_POLL_EVENT, Kind::Zeros, "", 6, nullptr},
    {"mousex", SYS_EVENT_X, Kind::Zeros, "", 6, nullptr},
    {"mousey", SYS_EVENT_Y, Kind::Zeros, "", 6, nullptr},
    {"pump", SYS_WIN_PUMP, Kind::Zeros, "", 6, nullptr},
    {"fieldlen", SYS_UI_RESULT, Kind::FieldLen, "", 0, nullptr},
    {"submitted", SYS_UI_RESULT, Kind::Result, "", kShowSubmittedWord, nullptr},
    {"caret", SYS_UI_RESULT, Kind::Result, "", kShowCaretWord, nullptr},
    {"uiw", SYS_UI_RESULT, Kind::Result, "", kShowCanvasWWord, nullptr},
    {"uiwidth", SYS_UI_RESULT, Kind::Result, "", kShowCanvasWWord, nullptr},
    {"uih", SYS_UI_RESULT, Kind::Result, "", kShowCanvasHWord, nullptr},
    {"uiheight", SYS_UI_RESULT, Kind::Result, "", kShowCanvasHWord, nullptr},
    {"uiscale", SYS_UI_RESULT, Kind::Result, "", kShowDprMilliWord, nullptr},
    {"uiScale", SYS_UI_RESULT, Kind::Result, "", kShowDprMilliWord, nullptr},
    {"tcol", SYS_UI_TOKEN, Kind::Ops, "n", 0, "tcol needs a colour role number"},
    {"themeColor", SYS_UI_TOKEN, Kind::Ops, "n", 0, "tcol needs a colour role number"},
    {"textw", SYS_TEXT_WIDTH, Kind::TextW, "", 0, nullptr},
    {"strfind", SYS_STR_FIND, Kind::Ops, "ss", 0, nullptr},
    {"fetchstart", SYS_FETCH_START, Kind::Ops, "ss", 0, nullptr},
    {"fetchstate", SYS_FETCH_STATE, Kind::Ops, "n", 0, kJobText},
    {"fetchgot", SYS_FETCH_GOT, Kind::Ops, "n", 0, kJobText},
    {"fetchtotal", SYS_FETCH_TOTAL, Kind::Ops, "n", 0, kJobText},
    {"fetchcancel", SYS_FETCH_CANCEL, Kind::Ops, "n", 0, kJobText},
    {"fetchfile", SYS_FETCH_FILE, Kind::Ops, "nb", 0, nullptr},
    {"fetchthreads", SYS_FETCH_THREADS, Kind::Ops, "n", 0, nullptr},
    {"storeload", SYS_STORE_LOAD, Kind::StoreLoad, "", 0, nullptr},
    {"storestate", SYS_STORE_STATE, Kind::Ops, "n", 0, nullptr},
    {"storecount", SYS_STORE_COUNT, Kind::Ops, "n", 0, nullptr},
    {"storenum", SYS_STORE_NUM, Kind::Ops, "nnn", 0, nullptr},
    {"storereport", SYS_STORE_REPORT, Kind::Ops, "nb", 0, nullptr},
    {"installstart", SYS_INSTALL_START, Kind::Ops, "s", 0, nullptr},
    {"installoutput", SYS_INSTALL_OUTPUT, Kind::Ops, "nb", 0, nullptr},
    {"appinstall", SYS_APP_INSTALL, Kind::Ops, "s", 0, nullptr},
    {"appopen", SYS_APP_OPEN, Kind::Ops, "s", 0, nullptr},
    {"appinstalled", SYS_APP_INSTALLED, Kind::Ops, "s", 0, nullptr},
    {"imgload", SYS_IMG_LOAD, Kind::Ops, "s", 0, nullptr},
    {"imgstate", SYS_IMG_STATE, Kind::Ops, "nz", 0, nullptr},
    {"imgid", SYS_IMG_ID, Kind::Ops, "nn", 0, nullptr},
    {"datawrite", SYS_DATA_WRITE, Kind::Ops, "ss", 0, nullptr},
    {"dataread", SYS_DATA_READ, Kind::Ops, "sb", 0, nullptr},
    {"scrollpos", SYS_SCROLL_POS, Kind::Ops, "n", 0, nullptr},
};

const Def* findDef(const std::string& name) {
    // Built on the first lookup and kept. The values point into kDefs, which lives as long as the
    // program, so a returned pointer stays valid.
    static const std::unordered_map<std::string, const Def*> byName = [] {
        std::unordered_map<std::string, const Def*> m;
        for (const Def& d : kDefs) m.emplace(d.name, &d);
        return m;
    }();
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

// The usage text of a built-in that takes a buffer.
std::string bufUsage(const std::string& name) {
    // dataread is the only row with a string before its buffer ("sb"); the other buffer rows are
    // "nb" and start with a job number. A row of another shape needs its own text here.
    return "expected: " + name +
           (name == "dataread" ? "(<name>, <buf name>)" : "(<job>, <buf name>)");
}

}  // namespace

bool Compiler::isBuiltin(const std::string& name) const {
    return findDef(name) != nullptr;
}

bool Compiler::stringVarNamed(const std::string& name, Binding& out) const {
    if (const Binding* b = local(name)) {
        // A local of another kind hides a module-level buffer of the same name, so the search ends
        // here instead of going on to moduleBuf_.
        if (b->kind != Binding::Str) return false;
        out = *b;
        return true;
    }
    auto it = moduleBuf_.find(name);
    if (it == moduleBuf_.end()) return false;
    // The module map holds just the address, so a binding is rebuilt around it. Its slot stays -1
    // and its length 0, meaning the text is read up to its NUL.
    out = Binding();
    out.kind = Binding::Str;
    out.ptrKnown = true;
    out.ptr = it->second;
    return true;
}

bool Compiler::bufferOperand(const Line& L, size_t& p, uint32_t& addr, uint32_t& cap,
                             const std::string& expected, const std::string& needBuf,
                             std::string& err) {
    Binding b;
    if (!isId(L, p) || !stringVarNamed(L.toks[p].s, b)) {
        err = at(L) + expected;
        return false;
    }
    // Capacity is found by address, not by name. A string whose address is known only at run time
    // therefore fails, and so does a known address that has no capacity recorded.
    auto it = b.ptrKnown ? bufCapacity_.find(b.ptr) : bufCapacity_.end();
    if (it == bufCapacity_.end()) {
        err = at(L) + needBuf;
        return false;
    }
    addr = b.ptr;
    cap = it->second;
    // p moves only on success, so after an error it still points at the rejected operand.
    ++p;
    return true;
}

bool Compiler::ui2Str(const Line& L, size_t& p, int& slot, std::string& err) {
    const size_t start = p;
    EValue v;
    if (!expr(L, p, v, err)) return false;
    if (!v.isStr) {
        err = at(L) + "expected a string";
        p = start;
        return false;
    }
    // The caller gets a slot either way: the one already holding the address, or a fresh one
    // loaded with the known address. The length is dropped, so host calls using this receive an
    // address alone.
    slot = v.ptrSlot >= 0 ? v.ptrSlot : intConst(v.ptr);
    return true;
}

bool Compiler::builtin(const Line& L, size_t& p, EValue& v, std::string& err) {
    // The token at p must be a name that isBuiltin accepts, because a null from findDef is not
    // tested here.
    const Def& d = *findDef(L.toks[p].s);
    const std::string name = d.name;
    ++p;
    std::vector<Word> words;
    // Each parenthesis is optional, so `tcol 3` compiles to the same call as `tcol(3)`.
    auto openParen = [&] {
        if (isOp(L, p, "(")) ++p;
    };
    auto closeParen = [&] {
        if (isOp(L, p, ")")) ++p;
    };
    switch (d.kind) {
        case Kind::Zeros:
            words.assign(d.word, Word{-1, 0});
            break;
        case Kind::Result:
            // Only an empty pair is consumed. A "(" followed by anything else is left for the
            // caller.
            if (isOp(L, p, "(") && isOp(L, p + 1, ")")) p += 2;
            words.push_back(Word{-1, d.word});
            break;
        case Kind::FieldLen: {
            openParen();
            if (!isKind(L, p, Tok::Num)) {
                // A non-literal is still parsed, so that a mistake inside the expression is
                // reported ahead of the general message.
                EValue x;
                if (!expr(L, p, x, err)) return false;
                err = at(L) + "fieldlen needs a literal field id";
                return false;
            }
            const double id = std::trunc(L.toks[p].num);
            // The test is negated so that NaN fails too. Truncation comes first: 8.9 passes as 8,
            // while 0.9 becomes 0 and is refused.
            if (!(id >= 1 && id <= kShowFieldLenWords)) {
                err = at(L) + "fieldlen: the id must be between 1 and 8 (ids are small)";
                return false;
            }
            ++p;
            closeParen();
            // The word index is fixed at compile time, which is why the id must be a literal. Id 1
            // reads the word just after kShowTextLenWord.
            words.push_back(Word{-1, kShowTextLenWord + static_cast<uint32_t>(id)});
            break;
        }
        case Kind::StoreLoad:
            if (isOp(L, p, "(") && isOp(L, p + 1, ")")) {
                p += 2;
                words.push_back(Word{-1, 0});
            } else if (p >= L.toks.size()) {
                // With nothing after the name, the call is the same as with "()": a 0 takes the
                // place of the URL's address.
                words.push_back(Word{-1, 0});
            } else {
                openParen();
                int s;
                if (!ui2Str(L, p, s, err)) return false;
                closeParen();
                words.push_back(Word{s, 0});
            }
            break;
        case Kind::TextW: {
            openParen();
            int s;
            if (!ui2Str(L, p, s, err)) return false;
            if (isOp(L, p, ",")) ++p;
            // The style is a bare name turned into a number at compile time, so a variable's value
            // cannot select it.
            if (!isId(L, p)) {
                err = at(L) + "expected: textw(<string>, <style>)";
                return false;
            }
            words.push_back(Word{s, 0});
            words.push_back(Word{-1, styleId(L.toks[p].s)});
            ++p;
            closeParen();
            break;
        }
        case Kind::Ops: {
            openParen();
            // One pass per letter, with an optional comma between operands. For imgstate ("nz"),
            // `imgstate(3)` gives two words: the slot holding 3 and a constant 0.
            for (const char* o = d.ops; *o; ++o) {
                if (o != d.ops && isOp(L, p, ",")) ++p;
                if (*o == 'z') {
                    words.push_back(Word{-1, 0});
                } else if (*o == 's') {
                    int s;
                    if (!ui2Str(L, p, s, err)) return false;
                    words.push_back(Word{s, 0});
                } else if (*o == 'b') {
                    uint32_t addr, cap;
                    if (!bufferOperand(L, p, addr, cap, bufUsage(name),
                                       name + " needs a buffer declared with `buf`", err))
                        return false;
                    words.push_back(Word{-1, addr});
                    words.push_back(Word{-1, cap});
                } else {
                    EValue x;
                    if (!expr(L, p, x, err)) return false;
                    const std::string what = !d.numText ? name + " needs a number, not a string"
                                             : d.numText == kJobText ? name + kJobText
                                                                     : std::string(d.numText);
                    int s;
                    if (!i32Slot(L, x, s, err, what)) return false;
                    words.push_back(Word{s, 0});
                }
            }
            closeParen();
            break;
        }
    }
    // The operands are evaluated before this reserves the argument area. Slots taken by their
    // expressions thus cannot fall between the words, which the host call finds from the first
    // slot alone.
    const int base = emitWords(words);
    const int r = newSlot();
    emit(O_SYSCALL, d.sys, static_cast<uint32_t>(r), static_cast<uint32_t>(base));
    v = EValue();
    if (d.kind == Kind::Result && d.word == kShowDprMilliWord) {
        // The device-pixel ratio, reported in thousandths.
        const int n = newSlot();
        // The division is done on f64, so the integer is converted first: a reported 1500 becomes
        // 1500.0 and then 1.5.
        emit(O_CONVERT, static_cast<uint32_t>(n), static_cast<uint32_t>(r), C_F64_CONVERT_I32_S);
        const int k = numConst(1000.0);
        v.slot = binSlot(O_DIV_S, n, k);
        return true;
    }
    v.slot = r;
    // Marks the result as a 32-bit integer, not just a truth value. asF64 relies on this to
    // convert it before arithmetic.
    v.isBool = true;
    return true;
}

// Expects one of its four keywords as the first token; whatever is not buf, strcopy or storetext
// is compiled as fmt.
bool Compiler::bufferStmt(const Line& L, std::string& err) {
    const std::string& kw = L.toks[0].s;
    size_t p = 1;
    if (kw == "buf") {
        if (!isId(L, 1)) {
            err = at(L) + "expected: buf <name> <capacity>";
            return false;
        }
        if (!isKind(L, 2, Tok::Num)) {
            err = at(L) + "buf needs a capacity in bytes";
            return false;
        }
        const double c = std::trunc(L.toks[2].num);
        if (!(c >= 2 && c <= 4096)) {
            err = at(L) + "buf capacity must be 2..4096 bytes";
            return false;
        }
        const uint32_t cap = static_cast<uint32_t>(c);
        Binding b;
        b.kind = Binding::Str;
        b.ptrKnown = true;
        // The bytes are reserved in the data segment while compiling, and no instruction clears
        // them later. Contents therefore survive from one run of the statement to the next, and
        // recursive calls share one buffer.
        b.ptr = dataZeros(cap);
        bufCapacity_[b.ptr] = cap;
        locals_[L.toks[1].s] = b;
        return finishStmt(L, 3, kw, err);
    }
    uint32_t sys;
    uint32_t addr = 0, cap = 0;
    std::vector<Word> words;
    if (kw == "strcopy") {
        if (!bufferOperand(L, p, addr, cap, "expected: strcopy <buf name> <string>",
                           "strcopy needs a buffer declared with `buf`", err))
            return false;
        int s;
        if (!ui2Str(L, p, s, err)) return false;
        words = {{-1, addr}, {-1, cap}, {s, 0}};
        sys = SYS_STR_COPY;
    } else if (kw == "storetext") {
        // The comma after each number is optional, including the one before the buffer name. The
        // three numbers become the first words, ahead of address and capacity.
        for (int i = 0; i < 3; ++i) {
            EValue x;
            if (!expr(L, p, x, err)) return false;
            int s;
            if (!i32Slot(L, x, s, err, "storetext needs numbers for the job, index and field"))
                return false;
            words.push_back({s, 0});
            if (isOp(L, p, ",")) ++p;
        }
        if (!bufferOperand(L, p, addr, cap, "expected: storetext <job> <index> <field> <buf name>",
                           "storetext needs a buffer declared with `buf`", err))
            return false;
        words.push_back({-1, addr});
        words.push_back({-1, cap});
        sys = SYS_STORE_TEXT;
    } else {  // fmt
        if (!bufferOperand(L, p, addr, cap, "expected: fmt <buf name> <value> [decimals]",
                           "fmt needs a buffer declared with `buf`", err))
            return false;
        EValue x;
        if (!expr(L, p, x, err)) return false;
        int s;
        if (!i32Slot(L, x, s, err, "fmt needs a number")) return false;
        uint32_t decimals = 0, suffix = 0;
        // A number standing directly after the value, with no operator between, is the decimals
        // count. Without it the count is 0.
        if (isKind(L, p, Tok::Num)) {
            const double dd = std::trunc(L.toks[p].num);
            if (!(dd >= 0 && dd <= 3)) {
                err = at(L) + "fmt decimals must be 0..3";
                return false;
            }
            decimals = static_cast<uint32_t>(dd);
            ++p;
        }
        if (isKind(L, p, Tok::Str)) {
            uint32_t len;
            // Only the suffix's address goes to the host; the length is not passed on, so the
            // stored NUL marks its end.
            stringLit(L.toks[p].s, suffix, len);
            ++p;
        }
        // `fmt b x 2 "ms"` gives b's address, b's capacity, x as an integer, 2 and the address of
        // "ms". Five words are passed even when both options are left out.
        words = {{-1, addr}, {-1, cap}, {s, 0}, {-1, decimals}, {-1, suffix}};
        sys = SYS_FMT_NUM;
    }
    const int base = emitWords(words);
    // The instruction needs a destination for the host's result, so a fresh slot takes it and
    // nothing reads it.
    emit(O_SYSCALL, sys, static_cast<uint32_t>(newSlot()), static_cast<uint32_t>(base));
    return finishStmt(L, p, kw, err);
}

}  // namespace qor::qels

// The compile driver, functions, blocks and the statements that are neither UI nor buffer
// statements.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler_impl.h"

namespace qor::qels {

using namespace qor::qelb;

namespace {

// Shared by collectFuncs and collectData, so both agree on which lines open a function. A lone
// `func` with nothing after it does not count.
bool isDecl(const Line& L) {
    return !L.blank && L.toks.size() >= 2 && L.toks[0].k == Tok::Id && L.toks[0].s == "func";
}

}  // namespace

// Clears out first and then compiles directly into it. After a failure it may hold part of a
// program, so callers have to go by the result.
bool compile(const std::string& src, Module& out, std::string& err) {
    out = Module{};
    Compiler c(src, out);
    return c.run(err);
}

// The steps depend on each other: functions are collected and numbered before any expression is
// compiled, because calls look up their index and parameter count, and module-level values are
// gathered before the bodies that use them.
bool Compiler::run(std::string& err) {
    debug_ = std::getenv("QELS_DEBUG") != nullptr;
    ui2Debug_ = std::getenv("QELS_UI2_DEBUG") != nullptr;
    if (!lex(err) || !collectFuncs(err)) return false;
    // Room for the code up front (some instructions a line, at most 64 MiB): growing a large
    // vector step by step would copy it over and over.
    mod_.code.reserve(std::min(lines_.size() * 8, size_t(1) << 22));
    // Puts main at index 0 by exchanging places: a, b, main becomes main, b, a. Without a main the
    // first function stays there. This has to precede the numbering below, as call instructions
    // carry these indexes.
    for (size_t i = 1; i < funcs_.size(); ++i)
        if (funcs_[i].name == "main") std::swap(funcs_[0], funcs_[i]);
    for (size_t i = 0; i < funcs_.size(); ++i) {
        // emitAll walks funcs_ in this same order, so the index in a call also matches the
        // position in mod_.funcs.
        funcs_[i].metaIndex = static_cast<int>(i);
        funcIndex_[funcs_[i].name] = static_cast<int>(i);
    }
    const size_t codeBefore = mod_.code.size();
    // Module-level values go through the same expression compiler as statements and emit
    // instructions on the way. What remains afterwards is the data segment and the tables of
    // names.
    if (!collectData(err)) return false;
    mod_.code.resize(codeBefore);  // module-level expressions leave no code
    if (!emitAll(err)) return false;
    finishModule();
    return true;
}

// Records name, parameters and position of the declarations without compiling anything, which is
// what allows a body to call a function declared further down.
bool Compiler::collectFuncs(std::string& err) {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& L = lines_[i];
        if (!isDecl(L)) continue;
        if (L.toks[1].k != Tok::Id) {
            err = at(L) + "func needs a name";
            return false;
        }
        if (L.toks[1].s.size() > kMaxFuncNameBytes) {
            err = at(L) + "the function name is too long (more than " +
                  std::to_string(kMaxFuncNameBytes) + " characters)";
            return false;
        }
        FuncDef f;
        f.name = L.toks[1].s;
        // An index into lines_, not a line number of the source: blank lines are not stored there,
        // so the two differ. Messages use L.no through at().
        f.declLine = i;
        f.firstBodyLine = i + 1;
        // The bracketed list is optional: `func main` alone declares a function without
        // parameters.
        if (L.toks.size() >= 3) {
            if (!isOp(L, 2, "(")) {
                err = at(L) + "expected ( after the name";
                return false;
            }
            for (size_t p = 3; p < L.toks.size() && !isOp(L, p, ")"); ++p) {
                if (isOp(L, p, ",")) continue;
                if (L.toks[p].k != Tok::Id) {
                    err = at(L) + "bad parameter";
                    return false;
                }
                f.params.push_back(L.toks[p].s);
            }
        }
        funcs_.push_back(std::move(f));
    }
    // There is no line to point at, so this message carries no line number.
    if (funcs_.empty()) {
        err = "no func in the source";
        return false;
    }
    return true;
}

// Run after a statement rather than at each allocation. The emitting code can go on past a limit,
// and the error then names the line whose statement crossed it.
bool Compiler::checkLimits(const Line& L, std::string& err) {
    if (nextSlot_ > kMaxFuncSlots) {
        // At module level there is no current function, and curFunc_ is null.
        err = at(L) + (curFunc_ ? "function '" + curFunc_->name + "'" : "the expression") +
              " needs more than " + std::to_string(kMaxFuncSlots) +
              " slots (split it into smaller functions)";
        return false;
    }
    if (codeFull_) {
        err = at(L) + "the program is too large (more than " + std::to_string(kMaxCodeInsns) +
              " instructions)";
        return false;
    }
    if (dataFull_) {
        err = at(L) + "the data segment is too large (more than " + std::to_string(kMaxDataBytes) +
              " bytes)";
        return false;
    }
    return true;
}

// Module-level constants and buffers, in line order; function bodies are skipped.
bool Compiler::collectData(std::string& err) {
    size_t i = 0;
    while (i < lines_.size()) {
        const Line& L = lines_[i];
        if (isDecl(L)) {
            // The body is whatever is indented deeper than the declaration, up to the first line
            // that is not. Its `let` and `buf` lines are thereby kept out of the module-level
            // tables.
            ++i;
            while (i < lines_.size() && (lines_[i].blank || lines_[i].indent > L.indent)) ++i;
            continue;
        }
        ++i;
        if (L.blank || L.toks.size() < 2 || L.toks[0].k != Tok::Id) continue;
        const std::string& kw = L.toks[0].s;
        if (kw == "buf") {
            // At least two tokens are certain at this point, so testing for exactly two is enough
            // to make the access to toks[2] valid.
            if (L.toks.size() == 2 || L.toks[1].k != Tok::Id || L.toks[2].k != Tok::Num) {
                err = at(L) + "expected: buf <name> <capacity>";
                return false;
            }
            const double c = std::trunc(L.toks[2].num);
            // The fraction is dropped before the test, so 4096.5 passes as 4096 and 1.5 fails as
            // 1. The range has to be checked before the cast to an unsigned integer below.
            if (!(c >= 2 && c <= 4096)) {
                err = at(L) + "buf capacity must be 2..4096 bytes";
                return false;
            }
            const std::string& name = L.toks[1].s;
            // A later definition replaces an earlier one of another kind. If the old entry stayed,
            // nameValue could find it first: after `let a = "x"` and `buf a 16`, it would still
            // return the string.
            moduleArr_.erase(name), constStr_.erase(name), constNum_.erase(name);
            const uint32_t cap = static_cast<uint32_t>(c);
            const uint32_t addr = dataZeros(cap);
            moduleBuf_[name] = addr;
            // Keyed by address because the value nameValue returns for a buffer carries its
            // address but not its capacity.
            bufCapacity_[addr] = cap;
        } else if (kw == "let" && L.toks.size() >= 4 && L.toks[1].k == Tok::Id && isOp(L, 2, "=")) {
            size_t p = 3;
            EValue v;
            // Lines are handled in order, so the expression can use constants defined above it.
            // The old entry of the same name is removed after this call, and may therefore still
            // be read by its own replacement.
            if (!expr(L, p, v, err)) return false;
            const std::string& name = L.toks[1].s;
            moduleArr_.erase(name), constStr_.erase(name), constNum_.erase(name);
            moduleBuf_.erase(name);
            if (v.isArr)
                moduleArr_[name] = v;
            else if (v.isStr && v.ptrKnown)
                constStr_[name] = {v.ptr, v.len};
            else if (v.isNumLit)
                constNum_[name] = v.numValue;
        }
        if (!checkLimits(L, err)) return false;
    }
    return true;
}

bool Compiler::emitAll(std::string& err) {
    for (FuncDef& f : funcs_)
        if (!emitFunc(f, err)) return false;
    return true;
}

// Compiles one function and adds its FuncMeta. Name and code go to the end of shared storage, so
// the offsets are taken before anything is appended, and the code length is the difference at the
// end.
bool Compiler::emitFunc(FuncDef& f, std::string& err) {
    curFunc_ = &f;
    FuncMeta m{};
    m.nameOff = static_cast<uint32_t>(mod_.names.size());
    m.nameLen = static_cast<uint32_t>(f.name.size());
    mod_.names += f.name;
    m.codeOff = static_cast<uint32_t>(mod_.code.size());
    // Variables belong to one function; slots are numbered from zero again in the next.
    locals_.clear();
    for (size_t i = 0; i < f.params.size(); ++i) {
        Binding b;
        // Parameters are plain numbers in slots 0, 1, 2 and so on, matching callExpr, which
        // converts its arguments to floats and refuses strings.
        b.kind = Binding::Num;
        b.slot = static_cast<int>(i);
        locals_[f.params[i]] = b;
    }
    // Temporaries and variables start right behind the parameters.
    nextSlot_ = static_cast<int>(f.params.size());
    const Line& decl = lines_[f.declLine];
    size_t line = f.firstBodyLine;
    if (!bodyBlock(line, decl, err)) return false;
    // The body ends at a line indented less than it; one still deeper than the `func` line
    // belongs to no block.
    line = nextNonBlank(line);
    // With the func at indent 0 and its body at 4, a line at indent 2 ends the block but still
    // lies inside the function for collectData. Without this error it would be skipped by both.
    if (line < lines_.size() && lines_[line].indent > decl.indent) {
        err = at(lines_[line]) +
              "unexpected indentation: less than the block above but deeper than its func";
        return false;
    }
    // Ends a body that runs off its last line, and gives jumps patched to the end of the body an
    // instruction to land on, for example when an `if` is the last statement.
    emit(O_RET, kNoSlot, 0, 0);
    // Needed once more here, since the return was emitted after the last statement had been
    // checked.
    if (!checkLimits(decl, err)) return false;
    m.paramCount = static_cast<uint32_t>(f.params.size());
    // Set even for functions that return no value, in line with callExpr, which gives a result
    // slot to whatever it calls.
    m.retCount = 1;
    // Leaves 8 slots beyond the last one handed out: if nextSlot_ ends at 10, the frame has 18.
    const int slots = std::max(nextSlot_ + 8, static_cast<int>(f.params.size()) + 1);
    m.frameSlots = static_cast<uint32_t>(slots);
    m.argBase = 0;
    m.codeLen = static_cast<uint32_t>(mod_.code.size() - m.codeOff);
    mod_.funcs.push_back(m);
    curFunc_ = nullptr;
    return true;
}

// Compiles statements at exactly this indent and stops at the first shallower line, which is left
// for the caller. emitStmt has to move `line` forward whenever it succeeds, or the loop would not
// end.
bool Compiler::emitBlock(size_t& line, int indent, std::string& err) {
    struct Nest {
        int& d;
        explicit Nest(int& x) : d(++x) {}
        ~Nest() { --d; }
    } nest(blockDepth_);
    // lines_[line] exists here because childBlock and bodyBlock call this only after finding a
    // line for the block.
    if (blockDepth_ > kMaxBlockDepth) {
        err = at(lines_[line]) + "blocks are nested too deeply (more than " +
              std::to_string(kMaxBlockDepth) + " levels)";
        return false;
    }
    while (line < lines_.size()) {
        const Line& L = lines_[line];
        if (L.blank) {
            ++line;
            continue;
        }
        if (L.indent < indent) return true;
        // Statements that own a block consume it themselves, so a deeper line seen here has no
        // owner.
        if (L.indent > indent) {
            err = at(L) + "unexpected indentation";
            return false;
        }
        if (!emitStmt(line, indent, err) || !checkLimits(L, err)) return false;
    }
    return true;
}

// For statements whose block is optional. Without a deeper line it succeeds and leaves `line`
// where it was.
bool Compiler::childBlock(size_t& line, int ownIndent, std::string& err) {
    const size_t j = nextNonBlank(line);
    if (j < lines_.size() && lines_[j].indent > ownIndent) {
        line = j;
        return emitBlock(line, lines_[j].indent, err);
    }
    return true;
}

// For statements that must have a block. The first line below the owner sets the indent for the
// rest of the block, so different blocks may use different widths.
bool Compiler::bodyBlock(size_t& line, const Line& owner, std::string& err) {
    const size_t j = nextNonBlank(line);
    if (!(j < lines_.size() && lines_[j].indent > owner.indent)) {
        // Used only to word the message. The `func` case reads curFunc_, which emitFunc sets
        // before it gets here.
        const std::string& kw = owner.toks[0].s;
        const std::string what = kw == "else" && isId(owner, 1, "if") ? "else if"
                                 : kw == "func"                       ? "func " + curFunc_->name
                                                                      : kw;
        err = at(owner) + what + " needs a block: indent the lines below it deeper than it";
        return false;
    }
    line = j;
    return emitBlock(line, lines_[j].indent, err);
}

bool Compiler::emitStmt(size_t& line, int indent, std::string& err) {
    const Line& L = lines_[line];
    bool claimed = false;
    // Asked before the keywords below, so a line claimed there does not reach them.
    if (!ui2Stmt(line, indent, claimed, err)) return false;
    if (claimed) return true;
    const Tok& t0 = L.toks[0];
    if (t0.k == Tok::Id) {
        const std::string& kw = t0.s;
        // Keywords are tested before assignments, so `line = 3` is handled as a UI statement and
        // not as a variable being set.
        if (kw == "win" || kw == "clear" || kw == "rect" || kw == "line" || kw == "circle" ||
            kw == "text" || kw == "present" || kw == "sleep") {
            ++line;
            return uiStmt(L, err);
        }
        if (kw == "func") {  // a nested declaration line: compiled as a function of its own
            ++line;
            return true;
        }
        // These three receive `line` itself, because they must move it past their blocks. The
        // statements after them occupy a single line, so it is advanced once for them; L still
        // refers to the old line.
        if (kw == "if") return ifStmt(line, err);
        if (kw == "while") return whileStmt(line, err);
        if (kw == "loop") return loopStmt(line, err);
        ++line;
        if (kw == "let") return letStmt(L, err);
        if (kw == "print") return printStmt(L, err);
        if (kw == "return") return returnStmt(L, err);
        if (kw == "exit") return exitStmt(L, err);
        if (isOp(L, 1, "=")) return assignStmt(L, err);
        if (isOp(L, 1, "[")) return elemAssignStmt(L, err);
        // What is left is an expression used as a statement, such as a call. Its code stays and
        // its value is dropped.
        size_t p = 0;
        EValue v;
        return expr(L, p, v, err);
    }
    err = at(L) + "cannot parse statement";
    return false;
}

bool Compiler::letStmt(const Line& L, std::string& err) {
    if (L.toks.size() < 4 || L.toks[1].k != Tok::Id || !isOp(L, 2, "=")) {
        err = at(L) + "expected: let name = value";
        return false;
    }
    const std::string& name = L.toks[1].s;
    // Refused for arrays only; a local may hide other module-level names, and nameValue then finds
    // the local first.
    if (moduleArr_.count(name)) {
        err = at(L) + "'" + name +
              "' is already a module-level table; a local of the same name would leave '" + name +
              "' and '" + name + "[...]' meaning different things -- rename one of them";
        return false;
    }
    size_t p = 3;
    const int mark = nextSlot_;
    EValue v;
    if (!expr(L, p, v, err)) return false;
    // The variable gets a slot of its own: the value's temporary when the expression made one,
    // else a copy (of another variable, say).
    auto own = [&](int slot, uint32_t type) {
        // With mark at 5, `let a = b` finds b in a slot below 5 and copies it, so that later
        // changes to b do not reach a. In `let a = b + 1` the sum is already in a new slot, which
        // is taken over without a copy.
        if (slot >= mark) return slot;
        const int c = newSlot();
        emit(op(O_MOV, type), static_cast<uint32_t>(c), static_cast<uint32_t>(slot), 0);
        return c;
    };
    Binding b;
    if (v.isStr) {
        b.kind = Binding::Str;
        if (v.ptrKnown) {
            // No slot is needed: nameValue loads the known address again where the variable is
            // used.
            b.ptrKnown = true;
            b.ptr = v.ptr;
            b.len = v.len;
        } else {  // an address known only at run time: keep it
            b.slot = own(v.ptrSlot, kTypeI32);
        }
    } else {
        // Arrays have to be tested first, because they carry isBool as well on account of their
        // 32-bit address.
        b.kind = v.isArr ? Binding::Arr : v.isBool ? Binding::I32 : Binding::Num;
        b.slot = own(v.slot, v.isBool ? kTypeI32 : kTypeF64);
        if (v.isArr) b.arr = v;
    }
    // Bound after the value is compiled, so `let x = x + 1` reads the earlier x. It makes a new
    // variable in another slot instead of changing the old one, and the name stays known to the
    // end of the function, not just of the block.
    locals_[name] = b;
    return true;
}

bool Compiler::printStmt(const Line& L, std::string& err) {
    EValue v;
    if (isKind(L, 1, Tok::Str)) {
        v.isStr = true;
        v.ptrKnown = true;
        stringLit(L.toks[1].s, v.ptr, v.len);
    } else {
        size_t p = 1;
        if (L.toks.size() >= 2 && !expr(L, p, v, err)) return false;
        // Also catches a `print` with nothing after it, as v is then still empty.
        if (!v.isStr) {
            err = at(L) + "print needs a string";
            return false;
        }
    }
    auto write = [&](const EValue& s) {
        // The three arguments lie side by side from b: the constant 1, the address and the length.
        // The fourth slot is passed to the system call separately.
        const int b = slotArea(4);
        constInto(b, 1);
        // An address computed at run time takes precedence; otherwise the one known when compiling
        // is loaded as a constant.
        if (s.ptrSlot >= 0)
            emit(op(O_MOV, kTypeI32), static_cast<uint32_t>(b + 1),
                 static_cast<uint32_t>(s.ptrSlot), 0);
        else
            constInto(b + 1, s.ptr);
        constInto(b + 2, s.len);
        emit(O_SYSCALL, SYS_WRITE, static_cast<uint32_t>(b + 3), static_cast<uint32_t>(b));
    };
    write(v);
    EValue nl;
    nl.isStr = true;
    nl.ptrKnown = true;
    stringLit("\n", nl.ptr, nl.len);
    // The line break is a second write of its own, so the text does not have to be copied to
    // append it.
    write(nl);
    return true;
}

// A return does not end compilation of the block: lines after it are still compiled, and emitFunc
// adds its closing return regardless.
bool Compiler::returnStmt(const Line& L, std::string& err) {
    if (L.toks.size() < 2) {
        emit(O_RET, kNoSlot, 0, 0);
        return true;
    }
    size_t p = 1;
    EValue v;
    if (!expr(L, p, v, err)) return false;
    if (v.isStr || v.slot < 0) {
        err = at(L) + "string results are not supported yet";
        return false;
    }
    // Callers read every result as a number: a 32-bit value is converted first.
    emit(O_RET, static_cast<uint32_t>(asF64(v)), 0, 0);
    return true;
}

bool Compiler::exitStmt(const Line& L, std::string& err) {
    if (L.toks.size() < 2) {
        err = at(L) + "exit needs a value";
        return false;
    }
    size_t p = 1;
    EValue v;
    const size_t before = mod_.code.size();
    if (!expr(L, p, v, err)) return false;
    int s;
    if (!i32Slot(L, v, s, err, "exit needs a number, not a string")) return false;
    if (debug_)
        std::fprintf(stderr, "[qels] exit expr: p=%zu/%zu slot=%d isBool=%d newInsn=%zu\n", p,
                     L.toks.size(), v.slot, v.isBool ? 1 : 0, mod_.code.size() - before);
    const int b = slotArea(2);
    // The system call reads its argument from the reserved area, so the value is copied there even
    // if it already sits in a slot.
    emit(op(O_MOV, kTypeI32), static_cast<uint32_t>(b), static_cast<uint32_t>(s), 0);
    emit(O_SYSCALL, SYS_EXIT, static_cast<uint32_t>(b + 1), static_cast<uint32_t>(b));
    return true;
}

bool Compiler::ifStmt(size_t& line, std::string& err) {
    // if COND, any number of "else if COND", one optional "else": every branch but the last
    // jumps past the chain at its end.
    const int indent = lines_[line].indent;
    // Positions of the jumps that leave finished branches. Their target is known only after the
    // whole chain: `if`, `else if`, `else` leaves two entries to patch.
    std::vector<size_t> toEnd;
    size_t head = line, p = 1;
    for (;;) {
        const Line& L = lines_[head];
        EValue c;
        int cs;
        if (!expr(L, p, c, err) ||
            !i32Slot(L, c, cs, err, "a condition must be a number, not a string"))
            return false;
        // The target is not known until the body has been compiled, so the position is kept and
        // the jump emitted with a placeholder.
        const size_t jz = here();
        emit(O_JZ, 0, static_cast<uint32_t>(cs), 0);
        line = head + 1;
        if (!bodyBlock(line, L, err)) return false;
        const size_t e = nextNonBlank(line);
        // Only an `else` at the indent of the `if` belongs to this chain. When there is none,
        // `line` stays just after the body and the block loop carries on from there.
        if (!(e < lines_.size() && lines_[e].indent == indent && isId(lines_[e], 0, "else"))) {
            patch(jz, static_cast<uint32_t>(here()));
            break;
        }
        toEnd.push_back(here());
        emit(O_JMP, 0, 0, 0);
        // Patched after the jump above is emitted, so a false condition lands behind it, on the
        // next test or the `else` block. Patched earlier, it would hit that jump and leave the
        // chain.
        patch(jz, static_cast<uint32_t>(here()));
        if (isId(lines_[e], 1, "if")) {
            head = e;
            // Skips `else` and `if`; the first condition starts at token 1 because only `if`
            // precedes it.
            p = 2;
            continue;
        }
        line = e + 1;
        if (!bodyBlock(line, lines_[e], err)) return false;
        break;
    }
    for (size_t j : toEnd) patch(j, static_cast<uint32_t>(here()));
    return true;
}

bool Compiler::whileStmt(size_t& line, std::string& err) {
    // The test sits after the body: one jump to it on entry, then one conditional jump back per
    // iteration. The condition is compiled first (its errors come first) and moved there.
    const Line& L = lines_[line];
    // As the condition is compiled before the body, its names are bound to the variables of that
    // moment. A `let` in the body that reuses a name does not change what is tested.
    const size_t condAt = here();
    size_t p = 1;
    EValue c;
    int cs;
    if (!expr(L, p, c, err) ||
        !i32Slot(L, c, cs, err, "a condition must be a number, not a string"))
        return false;
    // The instructions are moved unchanged, and jump targets are positions in mod_.code, so the
    // condition must not contain a jump into itself.
    const std::vector<Insn> cond(mod_.code.begin() + static_cast<long>(condAt), mod_.code.end());
    // Only the code is taken back. nextSlot_ stays where it is, so the body cannot be given the
    // slots that the moved condition still uses.
    mod_.code.resize(condAt);
    const size_t jmp = here();
    emit(O_JMP, 0, 0, 0);
    const size_t body = here();
    ++line;
    if (!bodyBlock(line, L, err)) return false;
    patch(jmp, static_cast<uint32_t>(here()));
    for (const Insn& in : cond) emit(in.op, in.a, in.b, in.c);
    emit(O_JNZ, static_cast<uint32_t>(body), static_cast<uint32_t>(cs), 0);
    return true;
}

bool Compiler::loopStmt(size_t& line, std::string& err) {
    const Line& L = lines_[line];
    // The word `to` must be the fifth token, so the start is a single token, while the end may be
    // a longer expression: `loop i from 0 to n * 2`.
    if (L.toks.size() < 6 || !isId(L, 1) || !isId(L, 2, "from") || !isId(L, 4, "to")) {
        err = at(L) + "expected: loop i from a to b";
        return false;
    }
    size_t p = 3;
    EValue start, end;
    if (!expr(L, p, start, err)) return false;
    p = 5;
    const int mark = nextSlot_;
    if (!expr(L, p, end, err)) return false;
    int ss, es;
    if (!numSlot(L, start, ss, err, "a loop bound must be a number, not a string") ||
        !numSlot(L, end, es, err, "a loop bound must be a number, not a string"))
        return false;
    if (es < mark) {  // the end is computed once: a variable's value is copied
        const int copy = newSlot();
        emit(op(O_MOV, kTypeF64), static_cast<uint32_t>(copy), static_cast<uint32_t>(es), 0);
        es = copy;
    }
    Binding b;
    b.kind = Binding::Num;
    // The variable has its own slot and is bound after both bounds are compiled, so they can still
    // read an earlier variable of that name. The body works on this same slot, so assigning to the
    // variable changes the course of the loop.
    b.slot = newSlot();
    locals_[L.toks[1].s] = b;
    const uint32_t v = static_cast<uint32_t>(b.slot);
    emit(op(O_MOV, kTypeF64), v, static_cast<uint32_t>(ss), 0);
    // The step and the test sit after the body: one jump to the test on entry, then one
    // conditional jump back per iteration.
    const int one = numConst(1.0);
    const size_t jmp = here();
    emit(O_JMP, 0, 0, 0);
    const size_t body = here();
    ++line;
    if (!bodyBlock(line, L, err)) return false;
    // The entry jump is patched to the test behind this step; aimed at the step, it would make the
    // first pass start one too high.
    emit(op(O_ADD, kTypeF64), v, v, static_cast<uint32_t>(one));
    patch(jmp, static_cast<uint32_t>(here()));
    const int c = newSlot();
    // The end is excluded: from 0 to 3 the body runs with 0, 1 and 2, and the variable is 3
    // afterwards. If the start is not below the end, the body does not run at all.
    emit(op(O_LT_S, kTypeF64), static_cast<uint32_t>(c), v, static_cast<uint32_t>(es));
    emit(O_JNZ, static_cast<uint32_t>(body), static_cast<uint32_t>(c), 0);
    return true;
}

bool Compiler::assignStmt(const Line& L, std::string& err) {
    const std::string& name = L.toks[0].s;
    const Binding* b = local(name);
    // Only locals can be assigned; names from the module-level tables are not looked up here.
    if (!b || b->kind == Binding::Str) {
        err = at(L) + "unknown variable '" + name + "'";
        return false;
    }
    const Binding target = *b;
    size_t p = 2;
    const int mark = nextSlot_;
    EValue v;
    if (!expr(L, p, v, err)) return false;
    if (v.isStr) {
        err = at(L) + "cannot assign a string literal";
        return false;
    }
    // A variable keeps the type its `let` gave it, and the new value is converted to fit: one that
    // began as a comparison result stays a 32-bit integer.
    const bool num = target.kind == Binding::Num;
    const int s = num ? asF64(v) : idxI32(v);
    // In `x = x + 1` the addition can write to x directly, since its operands are read first. In
    // `x = y` there is no temporary to redirect, as y lies below mark, and the value is copied.
    const long producer = producerOf(s, mark);
    if (producer >= 0)  // computed straight into the variable
        mod_.code[static_cast<size_t>(producer)].a = static_cast<uint32_t>(target.slot);
    else
        emit(op(O_MOV, num ? kTypeF64 : kTypeI32), static_cast<uint32_t>(target.slot),
             static_cast<uint32_t>(s), 0);
    return true;
}

bool Compiler::elemAssignStmt(const Line& L, std::string& err) {
    const std::string& name = L.toks[0].s;
    const EValue* found = arrayNamed(name);
    if (!found) {
        err = at(L) + "'" + name + "' is not an array";
        return false;
    }
    // arrayNamed returns a pointer into a table of names, so the description is copied before more
    // code is compiled.
    const EValue arr = *found;
    if (arr.arrStr) {
        err = at(L) + "cannot assign string elements yet";
        return false;
    }
    size_t p = 2;
    EValue ix, v;
    if (!expr(L, p, ix, err)) return false;
    if (isOp(L, p, "]")) ++p;
    if (!isOp(L, p, "=")) {
        err = at(L) + "expected = after the index";
        return false;
    }
    ++p;
    if (!expr(L, p, v, err)) return false;
    const int s = slotArea(2);
    // Shifting left by 3 multiplies the index by 8, the size of a float element: index 2 is stored
    // 16 bytes after the start of the array.
    constInto(s + 1, 3);
    int is, vs;
    if (!i32Slot(L, ix, is, err, "an array index must be a number, not a string")) return false;
    emit(op(O_SHL, kTypeI32), static_cast<uint32_t>(s), static_cast<uint32_t>(is),
         static_cast<uint32_t>(s + 1));
    const int base = intConst(arr.arrAddr);
    // The address is a 32-bit sum of the array's fixed start and the scaled index; only the value
    // stored through it is a float.
    const int a = binSlotI32(O_ADD, base, s);
    if (!numSlot(L, v, vs, err, "an element of a number array must be a number")) return false;
    emit(op(O_STORE, kTypeF64), static_cast<uint32_t>(a), static_cast<uint32_t>(vs), 0);
    return true;
}

}  // namespace qor::qels

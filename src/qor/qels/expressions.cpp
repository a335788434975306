// Expressions: precedence levels, operators, literals, names, array elements and calls of the
// program's functions.
#include <cstdio>
#include <cstring>

#include "compiler_impl.h"

namespace qor::qels {

using namespace qor::qelb;

// Counts one level of expression nesting for as long as it lives.
struct DepthGuard {
    // The count goes up in the constructor and down in the destructor, so early error returns
    // restore it too. Code that tests the limit does so after making the guard, when the new level
    // is already counted.
    int& depth;
    explicit DepthGuard(int& d) : depth(++d) {}
    ~DepthGuard() { --depth; }
};

namespace {

std::string nestingText() {
    return "the expression is nested too deeply (more than " + std::to_string(kMaxExprDepth) +
           " levels)";
}

// Wraps a slot holding a 64-bit float. The other fields start fresh, so a computed result does not
// pass for a literal: `[1 + 2]` is refused by arrayLit although both operands are literals.
EValue numberIn(int slot) {
    EValue v;
    v.slot = slot;
    return v;
}

// isBool marks a 32-bit integer in the slot, not just a truth value: array addresses carry it as
// well. Code that needs a float has to convert such a value first.
EValue i32In(int slot) {
    EValue v;
    v.slot = slot;
    v.isBool = true;
    return v;
}

}  // namespace

// Gives the slot where v can be read as a float. It goes through asF64, which converts 32-bit
// values, so call it at the point where that code may be emitted. An empty `what` selects the
// general message.
bool Compiler::numSlot(const Line& L, const EValue& v, int& slot, std::string& err,
                       const std::string& what) {
    if (v.isStr || v.slot < 0) {
        err = at(L) + (what.empty() ? "expected a number, not a string" : what);
        return false;
    }
    slot = asF64(v);
    return true;
}

// The counterpart of numSlot for conditions, indexes and logical operands, which are read as
// 32-bit integers.
bool Compiler::i32Slot(const Line& L, const EValue& v, int& slot, std::string& err,
                       const std::string& what) {
    if (v.isStr || v.slot < 0) {
        err = at(L) + (what.empty() ? "expected a number, not a string" : what);
        return false;
    }
    slot = idxI32(v);
    return true;
}

// Entry point for a whole expression, starting at the loosest operator. Brackets, indexes, array
// elements and call arguments come back through here, which is how their nesting gets counted. On
// success p stands at the first token that was not used.
bool Compiler::expr(const Line& L, size_t& p, EValue& v, std::string& err) {
    DepthGuard g(exprDepth_);
    if (exprDepth_ > kMaxExprDepth) {
        err = at(L) + nestingText();
        return false;
    }
    return orExpr(L, p, v, err);
}

// Both operands are compiled one after the other with no jump between them, so the right side runs
// even when the left already decides the result. In `i < n or a[i] > 0` the element is loaded in
// either case.
bool Compiler::orExpr(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (!andExpr(L, p, v, err)) return false;
    while (isId(L, p, "or")) {
        ++p;
        EValue r;
        if (!andExpr(L, p, r, err)) return false;
        int rs, ls;
        if (!i32Slot(L, r, rs, err, "'or' needs numbers, not a string") ||
            !i32Slot(L, v, ls, err, "'or' needs numbers, not a string"))
            return false;
        v = i32In(binSlotI32(O_OR, ls, rs));
    }
    return true;
}

// Sits below orExpr, so `a or b and c` groups as `a or (b and c)`. As there, the right side is
// evaluated whatever the left side gives.
bool Compiler::andExpr(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (!cmpExpr(L, p, v, err)) return false;
    while (isId(L, p, "and")) {
        ++p;
        EValue r;
        if (!cmpExpr(L, p, r, err)) return false;
        int rs, ls;
        if (!i32Slot(L, r, rs, err, "'and' needs numbers, not a string") ||
            !i32Slot(L, v, ls, err, "'and' needs numbers, not a string"))
            return false;
        v = i32In(binSlotI32(O_AND, ls, rs));
    }
    return true;
}

// The loop makes comparisons group from the left: `a < b < c` turns the result of `a < b` into a
// number and compares that with c, rather than comparing b with c. Operands are compared as floats
// and the result is a 32-bit value.
bool Compiler::cmpExpr(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (!addExpr(L, p, v, err)) return false;
    for (;;) {
        if (p >= L.toks.size() || L.toks[p].k != Tok::Op) return true;
        const std::string& o = L.toks[p].s;
        uint32_t code;
        if (o == "<")
            code = O_LT_S;
        else if (o == ">")
            code = O_GT_S;
        else if (o == "<=")
            code = O_LE_S;
        else if (o == ">=")
            code = O_GE_S;
        else if (o == "==")
            code = O_EQ;
        else if (o == "!=")
            code = O_NE;
        else
            return true;
        ++p;
        EValue r;
        if (!addExpr(L, p, r, err)) return false;
        // Tested ahead of numSlot, which would also refuse a string but with a message that does
        // not explain why.
        if (v.isStr || r.isStr) {
            err = at(L) +
                  "cannot compare strings: there is no string comparison in the ABI (compare an "
                  "index, a length or a numeric field instead)";
            return false;
        }
        int rs, ls;
        if (!numSlot(L, r, rs, err) || !numSlot(L, v, ls, err)) return false;
        v = i32In(binSlot(code, ls, rs));
    }
}

// Groups from the left, because v takes each result and becomes the next left operand: `7 - 2 - 1`
// is computed as (7 - 2) - 1 = 4.
bool Compiler::addExpr(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (!mulExpr(L, p, v, err)) return false;
    if (debug_) {
        const bool end = p >= L.toks.size();
        std::fprintf(stderr, "[qels] addExpr p=%zu/%zu tok='%s' kind=%d\n", p, L.toks.size(),
                     end ? "-" : L.toks[p].s.c_str(), end ? -1 : static_cast<int>(L.toks[p].k));
    }
    while (isOp(L, p, "+") || isOp(L, p, "-")) {
        // Read before p moves on, since afterwards L.toks[p] is the first token of the right
        // operand.
        const bool plus = L.toks[p].s == "+";
        ++p;
        EValue r;
        if (!mulExpr(L, p, r, err)) return false;
        const std::string what =
            std::string("'") + (plus ? "+" : "-") + "' needs numbers, not a string";
        int rs, ls;
        if (!numSlot(L, r, rs, err, what) || !numSlot(L, v, ls, err, what)) return false;
        v = numberIn(binSlot(plus ? O_ADD : O_SUB, ls, rs));
        if (debug_)
            std::fprintf(stderr, "[qels] addExpr emitted %s out=%d r=%d code=%zu\n",
                         plus ? "+" : "-", v.slot, r.slot, mod_.code.size());
    }
    return true;
}

// Operators of this level share one loop and group from the left: `8 / 4 * 2` is (8 / 4) * 2 = 4,
// not 8 / 8.
bool Compiler::mulExpr(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (!unary(L, p, v, err)) return false;
    while (isOp(L, p, "*") || isOp(L, p, "/") || isOp(L, p, "%")) {
        const std::string o = L.toks[p].s;
        ++p;
        EValue r;
        if (!unary(L, p, r, err)) return false;
        const std::string what = "'" + o + "' needs numbers, not a string";
        int rs, ls;
        if (!numSlot(L, r, rs, err, what) || !numSlot(L, v, ls, err, what)) return false;
        if (o == "%") {
            // The remainder with the sign of the dividend, as fmod: a - trunc(a / b) * b
            // (the machine has no remainder of floating values).
            int q = binSlot(O_DIV_S, ls, rs);
            // Traced for `-7 % 3`: q is about -2.33, t is -2, m is -6, and the result is -7 - (-6)
            // = -1. Rounding down instead would give t = -3 and the result 2.
            int t = newSlot();
            emit(op(O_TRUNC, kTypeF64), static_cast<uint32_t>(t), static_cast<uint32_t>(q),
                 static_cast<uint32_t>(q));
            int m = binSlot(O_MUL, t, rs);
            v = numberIn(binSlot(O_SUB, ls, m));
        } else {
            v = numberIn(binSlot(o == "*" ? O_MUL : O_DIV_S, ls, rs));
        }
    }
    return true;
}

// Prefix operators bind tighter than the binary ones, because their operand is parsed by this same
// method: `-a * b` is `(-a) * b`, and `not a == b` is `(not a) == b`. Comparisons to be negated
// need brackets.
bool Compiler::unary(const Line& L, size_t& p, EValue& v, std::string& err) {
    // "-" and "not" nest without brackets: each counts as a level of nesting.
    auto operand = [&](EValue& x) {
        DepthGuard g(exprDepth_);
        if (exprDepth_ > kMaxExprDepth) {
            err = at(L) + nestingText();
            return false;
        }
        return unary(L, p, x, err);
    };
    if (isOp(L, p, "-")) {
        ++p;
        EValue x;
        if (!operand(x)) return false;
        // The constant may be rewritten in place only if the last instruction is the one that
        // filled x.slot; the slot and opcode tests establish that. The result stays a literal,
        // which is what lets `[-1, 2]` pass arrayLit and `let k = -5` become a module-level
        // constant.
        if (x.isNumLit && !dropping_ && !mod_.code.empty() &&
            mod_.code.back().a == static_cast<uint32_t>(x.slot) &&
            mod_.code.back().op == op(O_CONST, kTypeF64)) {
            // A literal's only instruction is its constant: negate the constant.
            v = numberIn(x.slot);
            v.isNumLit = true;
            // Subtracting from zero matches the general path below: `-0` gives +0.0 both ways,
            // whereas a plain sign change would give -0.0.
            v.numValue = 0.0 - x.numValue;
            uint64_t bits;
            std::memcpy(&bits, &v.numValue, 8);
            // The constant instruction holds the low half of the double in b and the high half in
            // c. For -1.0, whose bits are 0xBFF0000000000000, b becomes 0 and c becomes
            // 0xBFF00000.
            mod_.code.back().b = static_cast<uint32_t>(bits);
            mod_.code.back().c = static_cast<uint32_t>(bits >> 32);
            return true;
        }
        // Operands that are not literals are negated at run time as 0 - x.
        int z = numConst(0.0);
        int xs;
        if (!numSlot(L, x, xs, err, "'-' needs a number, not a string")) return false;
        v = numberIn(binSlot(O_SUB, z, xs));
        return true;
    }
    if (isId(L, p)) {
        const std::string& name = L.toks[p].s;
        if (name == "not") {
            ++p;
            EValue x;
            if (!operand(x)) return false;
            int z = numConst(0.0);
            // Checked by hand rather than through numSlot, because the slot is compared as it
            // stands, whether it holds a float or a 32-bit value, and needs no conversion.
            if (x.isStr || x.slot < 0) {
                err = at(L) + "'not' needs a number, not a string";
                return false;
            }
            // A 32-bit zero has the bit pattern of 0.0, any other 32-bit value does not.
            v = i32In(binSlot(O_EQ, x.slot, z));
            return true;
        }
        // These are the floats 1.0 and 0.0 and are not marked as literals, so an array literal
        // does not accept them as elements.
        if (name == "true" || name == "false") {
            ++p;
            v = numberIn(numConst(name == "true" ? 1.0 : 0.0));
            return true;
        }
        // The name counts as a function only with a bracket after it. Without one it falls through
        // to primary, so a variable may be called `floor`.
        if ((name == "trunc" || name == "floor" || name == "abs") && isOp(L, p + 1, "(")) {
            p += 2;
            EValue x;
            if (!expr(L, p, x, err)) return false;
            if (isOp(L, p, ")")) ++p;
            int xs;
            if (!numSlot(L, x, xs, err, name + " needs a number, not a string")) return false;
            const uint32_t code = name == "trunc" ? O_TRUNC : name == "floor" ? O_FLOOR : O_ABS;
            int d = newSlot();
            emit(op(code, kTypeF64), static_cast<uint32_t>(d), static_cast<uint32_t>(xs),
                 static_cast<uint32_t>(xs));
            v = numberIn(d);
            return true;
        }
        // Answered when compiling, from the size recorded for the array. The result is marked as a
        // literal, so `let n = count(items)` works at module level and `[count(items)]` is a valid
        // array.
        if (name == "count" && isOp(L, p + 1, "(") && isId(L, p + 2) && isOp(L, p + 3, ")")) {
            const EValue* arr = arrayNamed(L.toks[p + 2].s);
            if (!arr) {
                err = at(L) + "count() needs an array";
                return false;
            }
            p += 4;
            v = numberIn(numConst(arr->arrCount));
            v.isNumLit = true;
            v.numValue = arr->arrCount;
            return true;
        }
        // Tested before primary looks for builtins, so in an expression a function of the program
        // wins over a builtin of the same name.
        if (isOp(L, p + 1, "(") && isFunc(name)) {
            int r;
            if (!callExpr(L, p, r, err)) return false;
            v = numberIn(r);
            return true;
        }
    }
    return primary(L, p, v, err);
}

// Expects p at the name with the opening bracket right after it. The arguments are computed first
// and their block of consecutive slots is reserved afterwards, so a nested call such as `f(1,
// g(2))` has already taken its own slots by then. The result is a float in a new slot.
bool Compiler::callExpr(const Line& L, size_t& p, int& resultSlot, std::string& err) {
    const std::string name = L.toks[p].s;
    // at() throws for an unknown name; unary comes here only after isFunc has accepted it.
    const int fi = funcIndex_.at(name);
    p += 2;
    std::vector<int> args;
    std::vector<long> producers;  // an argument computed last into its temporary is
                                  // computed straight into its place in the call instead
    while (p < L.toks.size() && !isOp(L, p, ")")) {
        // Slots from mark upwards are temporaries of this argument; lower ones were there before
        // and may belong to variables, whose producing instruction must not be redirected.
        const int mark = nextSlot_;
        EValue a;
        if (!expr(L, p, a, err)) return false;
        if (a.isStr || a.slot < 0) {
            err = at(L) + "string arguments are not supported yet";
            return false;
        }
        // Converted before the producer is looked up, so that the instruction found is the one
        // that writes the final float and not the value before conversion.
        args.push_back(asF64(a));
        producers.push_back(producerOf(args.back(), mark));
        if (isOp(L, p, ",")) ++p;
    }
    // All declarations were collected before the first body is compiled, so the parameter count is
    // known for functions further down and for the function itself.
    const size_t want = funcs_[static_cast<size_t>(fi)].params.size();
    if (args.size() != want) {
        err = at(L) + name + " expects " + std::to_string(want) + " arguments, got " +
              std::to_string(args.size());
        return false;
    }
    // A call without arguments still reserves one slot, which gives the call instruction a valid
    // base.
    int base = slotArea(args.empty() ? 1 : static_cast<int>(args.size()));
    for (size_t j = 0; j < args.size(); ++j) {
        const uint32_t to = static_cast<uint32_t>(base + static_cast<int>(j));
        // Field a is the destination, so changing it makes the instruction write into the argument
        // block directly. In `f(x + 1, y)` the addition can write to base itself, while the
        // variable y has to be copied to base + 1.
        if (producers[j] >= 0)
            mod_.code[static_cast<size_t>(producers[j])].a = to;
        else
            emit(op(O_MOV, kTypeF64), to, static_cast<uint32_t>(args[j]), 0);
    }
    resultSlot = newSlot();
    emit(O_CALL, static_cast<uint32_t>(resultSlot), static_cast<uint32_t>(fi),
         static_cast<uint32_t>(base));
    if (p < L.toks.size()) ++p;
    if (debug_) {
        std::fprintf(stderr, "[qels] call %s done p=%zu/%zu next=", name.c_str(), p, L.toks.size());
        for (size_t i = p; i < L.toks.size(); ++i)
            std::fprintf(stderr, " '%s'", L.toks[i].s.c_str());
        std::fprintf(stderr, "\n");
    }
    return true;
}

// Builds the elements as bytes in the data segment while compiling. The elements go through expr
// like other values, but what is stored comes from their literal fields, not from the code emitted
// for them. No code fills the array again when its line runs once more.
bool Compiler::arrayLit(const Line& L, size_t& p, EValue& v, std::string& err) {
    ++p;  // "["
    std::vector<EValue> elems;
    while (p < L.toks.size() && !isOp(L, p, "]")) {
        EValue e;
        if (!expr(L, p, e, err)) return false;
        elems.push_back(e);
        if (isOp(L, p, ",")) ++p;
    }
    if (isOp(L, p, "]")) ++p;
    if (elems.empty()) {
        err = at(L) + "empty arrays are not supported";
        return false;
    }
    // The first element decides the type of the array, and with it the stride: 4 bytes for a
    // string address, 8 for a float.
    const bool strs = elems[0].isStr;
    for (const EValue& e : elems)
        if (e.isStr != strs) {
            err = at(L) + "array elements must share a type";
            return false;
        }
    v = EValue();
    v.isArr = true;
    v.arrCount = static_cast<uint32_t>(elems.size());
    v.arrStr = strs;
    v.arrStride = strs ? 4 : 8;
    std::vector<uint8_t> bytes;
    bytes.reserve(elems.size() * v.arrStride);
    for (const EValue& e : elems) {
        if (strs) {
            // The table is written now, so an address that exists only in a slot at run time
            // cannot go into it. Just the address is stored, not the length of the string.
            if (!e.ptrKnown) {
                err = at(L) +
                      "string array elements must be strings whose address is known when "
                      "compiling (literals, constants, buffers)";
                return false;
            }
            // Lowest byte first: the address 0x1234 is stored as 34 12 00 00.
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(e.ptr >> (8 * i)));
        } else {
            // Refuses nested arrays as well as comparison results, since an array's value is its
            // address and is marked isBool.
            if (e.isBool) {
                err = at(L) + "array elements must be plain numbers";
                return false;
            }
            if (!e.isNumLit) {
                err = at(L) + "array elements must be numeric literals";
                return false;
            }
            uint64_t bits;
            std::memcpy(&bits, &e.numValue, 8);
            // The eight bytes of the double, lowest first: 1.0 is stored as 00 00 00 00 00 00 F0
            // 3F.
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
    }
    v.arrAddr = dataBytes(bytes.data(), bytes.size());
    // The value of an array is its address, a 32-bit integer, hence the isBool mark on the next
    // line.
    v.slot = intConst(v.arrAddr);
    v.isBool = true;
    return true;
}

bool Compiler::primary(const Line& L, size_t& p, EValue& v, std::string& err) {
    if (p >= L.toks.size()) {
        err = at(L) + "expression expected";
        return false;
    }
    const Tok& t = L.toks[p];
    v = EValue();
    switch (t.k) {
        case Tok::Num:
            ++p;
            // The number is both loaded into a slot and remembered in numValue, so it can serve
            // run-time code as well as uses that need the value when compiling.
            v.slot = numConst(t.num);
            v.isNumLit = true;
            v.numValue = t.num;
            return true;
        case Tok::Str:
            ++p;
            v.isStr = true;
            v.ptrKnown = true;
            // A literal gets its address and length but no slot here; code that needs the address
            // in a slot has to load it from ptr.
            stringLit(t.s, v.ptr, v.len);
            return true;
        case Tok::Op:
            if (t.s == "[") return arrayLit(L, p, v, err);
            // The inner value keeps its marks, so `(5)` is still a literal and `-(5)` is still
            // folded by unary.
            if (t.s == "(") {
                ++p;
                if (!expr(L, p, v, err)) return false;
                if (isOp(L, p, ")")) ++p;
                return true;
            }
            err = at(L) + "unexpected token '" + t.s + "'";
            return false;
        case Tok::Id:
            // Builtin names are tested before variables, so a variable of the same name cannot be
            // read here.
            if (isBuiltin(t.s)) return builtin(L, p, v, err);
            return nameValue(L, p, v, err);
        default:
            err = at(L) + "unexpected token";
            return false;
    }
}

// A name: the function's own names first (parameters, variables, strings, buffers, fields,
// arrays), then the module-level constants, buffers and arrays.
bool Compiler::nameValue(const Line& L, size_t& p, EValue& v, std::string& err) {
    const std::string& name = L.toks[p].s;
    // Reads one element. For a string array the loaded value is an address known only at run time,
    // so it goes into ptrSlot and ptrKnown stays unset.
    auto element = [&](const EValue& arr) {
        p += 2;  // name "["
        EValue ix;
        if (!expr(L, p, ix, err)) return false;
        int is;
        if (!i32Slot(L, ix, is, err, "an array index must be a number, not a string")) return false;
        if (isOp(L, p, "]")) ++p;
        int r = arrLoad(arr, is, arr.arrStr);
        v = EValue();
        v.slot = r;
        if (arr.arrStr) {
            v.isStr = true;
            v.ptrSlot = r;
        }
        return true;
    };
    auto arrayItself = [&](const EValue& arr) {
        ++p;
        v = arr;
        // The address is loaded anew at each use. The slot recorded with a module-level array
        // belongs to code that run() has thrown away, and would mean something else in this
        // function.
        v.slot = intConst(arr.arrAddr);
        v.isBool = true;
        return true;
    };
    auto knownString = [&](uint32_t ptr, uint32_t len) {
        ++p;
        v = EValue();
        v.isStr = true;
        v.ptrKnown = true;
        v.ptr = ptr;
        v.len = len;
        // Besides the known address, the string gets a slot holding it, for code that works from
        // ptrSlot.
        v.slot = v.ptrSlot = intConst(ptr);
        return true;
    };
    if (const Binding* b = local(name)) {
        // Without this test the bracket would be left behind as an unused token after the
        // variable's value.
        if (b->kind != Binding::Arr && isOp(L, p + 1, "[")) {
            err = at(L) + "'" + name + "' is not an array";
            return false;
        }
        switch (b->kind) {
            case Binding::Arr:
                return isOp(L, p + 1, "[") ? element(b->arr) : arrayItself(b->arr);
            case Binding::Str:
                if (b->ptrKnown) return knownString(b->ptr, b->len);
                ++p;
                v = EValue();
                v.isStr = true;
                v.slot = v.ptrSlot = b->slot;
                return true;
            case Binding::I32:
            case Binding::Num:
                ++p;
                v = EValue();
                // This is the variable's own slot, not a copy, so a caller that wants to keep or
                // change the value has to copy it first, as letStmt does.
                v.slot = b->slot;
                v.isBool = b->kind == Binding::I32;
                v.isVar = true;
                return true;
        }
    }
    // collectData removes a redefined name from the other module-level tables, so a name is found
    // in one of these four at most and their order here does not matter.
    if (auto it = constStr_.find(name); it != constStr_.end()) {
        ++p;
        v = EValue();
        v.isStr = true;
        v.ptrKnown = true;
        v.ptr = it->second.first;
        v.len = it->second.second;
        return true;
    }
    if (auto it = constNum_.find(name); it != constNum_.end()) {
        ++p;
        v = EValue();
        // Module constants have no storage: their value is loaded again where it is used, and
        // counts as a literal, so `[width]` and `-width` behave as if the number were written out.
        v.slot = numConst(it->second);
        v.isNumLit = true;
        v.numValue = it->second;
        return true;
    }
    if (auto it = moduleBuf_.find(name); it != moduleBuf_.end()) return knownString(it->second, 0);
    if (auto it = moduleArr_.find(name); it != moduleArr_.end())
        return isOp(L, p + 1, "[") ? element(it->second) : arrayItself(it->second);
    err = at(L) + "unknown variable '" + name + "'";
    return false;
}

// Returns a pointer into locals_, or null for an unknown name. It must not be kept beyond the
// current function, since emitFunc clears the table.
const Binding* Compiler::local(const std::string& name) const {
    auto it = locals_.find(name);
    return it == locals_.end() ? nullptr : &it->second;
}

// Follows the lookup order of nameValue, so a local that is not an array hides a module-level
// array of the same name and the answer is null.
const EValue* Compiler::arrayNamed(const std::string& name) const {
    if (const Binding* b = local(name)) return b->kind == Binding::Arr ? &b->arr : nullptr;
    if (constStr_.count(name) || constNum_.count(name) || moduleBuf_.count(name)) return nullptr;
    auto it = moduleArr_.find(name);
    return it == moduleArr_.end() ? nullptr : &it->second;
}

// Covers the five tables that nameValue searches; functions and builtins are not among them.
bool Compiler::visibleName(const std::string& name) const {
    return locals_.count(name) || constStr_.count(name) || constNum_.count(name) ||
           moduleBuf_.count(name) || moduleArr_.count(name);
}

}  // namespace qor::qels

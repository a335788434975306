// The compiler object shared by the compiler's source files; private to the library.
//
// Code is generated in one forward sweep straight from the tokens: every parse routine appends
// instructions as it recognises its input and hands the next routine an EValue describing
// where the value lives. Forward jumps are emitted with target 0 and patched once the target
// is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/qelb/module.h"
#include "qor/qelb/syscall.h"
#include "qor/qelb/ui_ops.h"
#include "qor/qels/compiler.h"

namespace qor::qels {

struct Tok {
    enum Kind { Num = 0, Str = 1, Id = 2, Op = 3, End = 4 };
    Kind k = End;
    double num = 0;
    std::string s;  // Id, Op: its text; Str: the content; Num: the text it was read from
};

struct Line {
    int no = 0;      // 1-based number of its first physical line
    int indent = 0;  // width of the leading blanks (space 1, tab 4)
    std::vector<Tok> toks;
    bool blank = true;
};

// Where an expression's value lives.
struct EValue {
    int slot = -1;        // slot of the value; -1 for a string known at compile time
    bool isStr = false;   // a string
    bool isBool = false;  // the slot holds a 32-bit integer, not a number
    int ptrSlot = -1;     // slot holding a string's address; -1 when it is known at compile time
    uint32_t ptr = 0;     // the string's address when ptrKnown
    uint32_t len = 0;     // the string's length (0: unknown, read up to its NUL)
    bool ptrKnown = false;
    bool isNumLit = false;  // a number known at compile time
    double numValue = 0;
    bool isArr = false;
    uint32_t arrAddr = 0;
    uint32_t arrCount = 0;
    uint32_t arrStride = 8;  // 8 for numbers, 4 for strings
    bool arrStr = false;
    bool isVar = false;  // the slot belongs to a variable (it may change later)
};

// A name bound inside the function being compiled: a parameter, a `let`, a loop variable, a
// buffer or a text field.
struct Binding {
    enum Kind { Num, I32, Str, Arr };
    Kind kind = Num;
    int slot = -1;  // Num, I32, Arr: the variable's slot; Str: the address slot, or -1
    uint32_t ptr = 0, len = 0;
    bool ptrKnown = false;  // Str: the address is known at compile time
    EValue arr;             // Arr: the array
};

struct FuncDef {
    std::string name;
    std::vector<std::string> params;
    size_t declLine = 0;
    size_t firstBodyLine = 0;
    int metaIndex = 0;
};

class Compiler {
  public:
    Compiler(const std::string& src, qelb::Module& out) : src_(src), mod_(out) {}
    bool run(std::string& err);

    // Lexing (lexer.cpp).
    bool lex(std::string& err);

  private:
    // Passes and statements (statements.cpp).
    bool collectFuncs(std::string& err);
    bool collectData(std::string& err);
    bool emitAll(std::string& err);
    bool emitFunc(FuncDef& f, std::string& err);
    bool emitBlock(size_t& line, int indent, std::string& err);
    bool emitStmt(size_t& line, int indent, std::string& err);
    bool childBlock(size_t& line, int ownIndent, std::string& err);
    // The block a statement (`owner`) must have: the lines below it indented deeper.
    bool bodyBlock(size_t& line, const Line& owner, std::string& err);
    bool letStmt(const Line& L, std::string& err);
    bool printStmt(const Line& L, std::string& err);
    bool returnStmt(const Line& L, std::string& err);
    bool exitStmt(const Line& L, std::string& err);
    bool ifStmt(size_t& line, std::string& err);
    bool whileStmt(size_t& line, std::string& err);
    bool loopStmt(size_t& line, std::string& err);
    bool assignStmt(const Line& L, std::string& err);
    bool elemAssignStmt(const Line& L, std::string& err);
    bool checkLimits(const Line& L, std::string& err);
    void finishModule();

    // Expressions (expressions.cpp).
    bool expr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool orExpr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool andExpr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool cmpExpr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool addExpr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool mulExpr(const Line& L, size_t& p, EValue& v, std::string& err);
    bool unary(const Line& L, size_t& p, EValue& v, std::string& err);
    bool primary(const Line& L, size_t& p, EValue& v, std::string& err);
    bool callExpr(const Line& L, size_t& p, int& resultSlot, std::string& err);
    bool arrayLit(const Line& L, size_t& p, EValue& v, std::string& err);
    bool nameValue(const Line& L, size_t& p, EValue& v, std::string& err);
    // The value as a number or a 32-bit integer; a string fails with `what` (or a general text).
    bool numSlot(const Line& L, const EValue& v, int& slot, std::string& err,
                 const std::string& what = std::string());
    bool i32Slot(const Line& L, const EValue& v, int& slot, std::string& err,
                 const std::string& what = std::string());

    // Built-in functions and buffer statements (builtins.cpp).
    bool isBuiltin(const std::string& name) const;
    bool builtin(const Line& L, size_t& p, EValue& v, std::string& err);
    bool ui2Str(const Line& L, size_t& p, int& slot, std::string& err);
    bool bufferStmt(const Line& L, std::string& err);
    // The buffer named by the identifier at p: its address and capacity. `expected` is the
    // statement's usage text, `needBuf` the text for a string variable without a capacity.
    bool bufferOperand(const Line& L, size_t& p, uint32_t& addr, uint32_t& cap,
                       const std::string& expected, const std::string& needBuf, std::string& err);
    // The string variable named `name` (a buffer, a text field or a string `let`).
    bool stringVarNamed(const std::string& name, Binding& out) const;

    // UI and drawing statements (ui.cpp).
    bool ui2Stmt(size_t& line, int indent, bool& claimed, std::string& err);
    bool uiStmt(const Line& L, std::string& err);
    void ui2Cmd(uint32_t op, int a, int b, int c, int d, int s);
    void ui2Cmd1(uint32_t op);
    bool intArg(const Line& L, size_t& p, uint32_t def, int& slot, std::string& err);
    bool iconArg(const Line& L, size_t& p, int& slot, std::string& err);
    bool finishStmt(const Line& L, size_t p, const std::string& keyword, std::string& err);
    bool containerStmt(size_t& line, uint32_t op, int a, int b, int c, int d, std::string& err);

    // Code generation core (codegen.cpp).
    void emit(uint32_t op, uint32_t a, uint32_t b, uint32_t c);
    void patch(size_t at, uint32_t target);
    size_t here() const { return mod_.code.size(); }
    int newSlot() { return nextSlot_++; }
    int slotArea(int n) {
        int s = nextSlot_;
        nextSlot_ += n;
        return s;
    }
    int numConst(double v);
    int intConst(int64_t v);
    void constInto(int slot, int64_t v);
    int asF64(const EValue& v);
    int idxI32(const EValue& v);
    // A value as a 32-bit operand word of a host call (colours, sizes): literals and constants
    // bit for bit, numbers truncated modulo 2^32.
    int wordI32(const EValue& v);
    int binSlot(uint32_t op, int l, int r);
    int binSlotI32(uint32_t op, int l, int r);
    void stringLit(const std::string& s, uint32_t& ptr, uint32_t& len);
    uint32_t dataBytes(const void* p, size_t n);
    uint32_t dataZeros(size_t n);
    int arrLoad(const EValue& arr, int idxSlot, bool wantStr);
    // The last instruction, when it is the one that wrote `slot`, a temporary made since
    // `mark`, and it only writes its destination: it may then write elsewhere directly instead
    // of being followed by a copy. -1 otherwise.
    long producerOf(int slot, int mark) const;
    // Argument words of a host call in consecutive fresh slots: copied from `slot`, or the
    // constant `value` when `slot` is -1. Returns the first slot.
    struct Word {
        int slot;
        uint32_t value;
    };
    int emitWords(const std::vector<Word>& words);
    std::string at(const Line& L) const { return "line " + std::to_string(L.no) + ": "; }
    // A number of a token as a 32-bit word (truncated toward zero): false unless it lies in
    // -2^31 .. 2^32-1.
    static bool wordOf(double v, uint32_t& out);

    // Names.
    bool visibleName(const std::string& name) const;
    const Binding* local(const std::string& name) const;
    const EValue* arrayNamed(const std::string& name) const;
    bool isFunc(const std::string& name) const { return funcIndex_.count(name) != 0; }

    // Tokens.
    // Operators have one or two characters.
    static bool isOp(const Line& L, size_t p, const char* op) {
        if (p >= L.toks.size() || L.toks[p].k != Tok::Op) return false;
        const std::string& s = L.toks[p].s;
        return s[0] == op[0] && (op[1] == 0 ? s.size() == 1 : s.size() == 2 && s[1] == op[1]);
    }
    static bool isId(const Line& L, size_t p, const char* id = nullptr) {
        return p < L.toks.size() && L.toks[p].k == Tok::Id &&
               (!id || (L.toks[p].s[0] == id[0] && L.toks[p].s == id));
    }
    static bool isKind(const Line& L, size_t p, Tok::Kind k) {
        return p < L.toks.size() && L.toks[p].k == k;
    }
    size_t nextNonBlank(size_t i) const {
        while (i < lines_.size() && lines_[i].blank) ++i;
        return i;
    }

    const std::string& src_;
    qelb::Module& mod_;
    std::vector<Line> lines_;
    std::vector<FuncDef> funcs_;
    std::unordered_map<std::string, int> funcIndex_;

    // Names of the function being compiled; emptied at the start of each function.
    std::unordered_map<std::string, Binding> locals_;
    // Module-level names (from the data pass), visible in every function after its locals.
    std::unordered_map<std::string, EValue> moduleArr_;
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> constStr_;
    std::unordered_map<std::string, double> constNum_;
    std::unordered_map<std::string, uint32_t> moduleBuf_;  // module-level `buf`: its address
    std::unordered_map<uint32_t, uint32_t> bufCapacity_;   // `buf` address -> capacity

    int nextSlot_ = 0;
    int exprDepth_ = 0;
    int blockDepth_ = 0;
    bool codeFull_ = false;  // an instruction was refused: past kMaxCodeInsns
    bool dropping_ = false;  // instructions are refused (past a limit)
    bool dataFull_ = false;  // data was refused: past kMaxDataBytes
    bool debug_ = false;     // QELS_DEBUG
    bool ui2Debug_ = false;  // QELS_UI2_DEBUG
    const FuncDef* curFunc_ = nullptr;

    friend struct DepthGuard;
};

// Opcode words: the opcode in bits 0-7, the value type in bits 8-11.
inline constexpr uint32_t op(uint32_t o, uint32_t t) {
    return o | (t << 8);
}
inline constexpr uint32_t kTypeI32 = qelb::T_I32;
inline constexpr uint32_t kTypeF64 = qelb::T_F64;
inline constexpr uint32_t kDataBase = 1024;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Names of styles, button variants, animation curves and icons (ui.cpp).
uint32_t styleId(const std::string& name);
uint32_t buttonVariant(const std::string& name);
uint32_t curveId(const std::string& name);
uint32_t iconWord(const std::string& name);

}  // namespace qor::qels

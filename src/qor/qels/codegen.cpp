// Code generation core: instructions, slots, constants, conversions and the data segment.
#include <cmath>
#include <cstring>

#include "compiler_impl.h"

namespace qor::qels {

using namespace qor::qelb;

// Appends instructions to the module's code and bytes to its data, passing values between steps as
// slot numbers. Helpers such as intConst and binSlot reserve a fresh slot, emit an instruction
// that writes it and return it, so their calls can be chained. Crossing a limit does not interrupt
// the caller: the addition is dropped and a flag is set for the statement to report. finishModule
// must run last, because it fills the header from the final sizes.
void Compiler::emit(uint32_t o, uint32_t a, uint32_t b, uint32_t c) {
    // Past a limit nothing more is kept; the statement that asked reports it.
    if (nextSlot_ > kMaxFuncSlots || mod_.code.size() >= kMaxCodeInsns) {
        // Set only when the slot limit is not the cause, so the two limits can be told apart.
        if (nextSlot_ <= kMaxFuncSlots) codeFull_ = true;
        dropping_ = true;
        return;
    }
    mod_.code.push_back(Insn{o, a, b, c});
}

void Compiler::patch(size_t at, uint32_t target) {
    // A jump that emit refused has no instruction at this index, and patching it does nothing.
    if (at < mod_.code.size()) mod_.code[at].a = target;
}

void Compiler::constInto(int slot, int64_t v) {
    const uint32_t lo = static_cast<uint32_t>(static_cast<uint64_t>(v));
    // The last operand is the sign extension of the low word: -1 gives 0xFFFFFFFF twice, 5 gives 5
    // and 0.
    emit(op(O_CONST, kTypeI32), static_cast<uint32_t>(slot), lo, v < 0 ? 0xFFFFFFFFu : 0u);
}

int Compiler::intConst(int64_t v) {
    int s = newSlot();
    constInto(s, v);
    return s;
}

int Compiler::numConst(double v) {
    int s = newSlot();
    uint64_t bits;
    // Copies the bit pattern without converting the value. 1.0 is 0x3FF0000000000000, so b gets 0
    // and c gets 0x3FF00000.
    std::memcpy(&bits, &v, 8);
    emit(op(O_CONST, kTypeF64), static_cast<uint32_t>(s), static_cast<uint32_t>(bits),
         static_cast<uint32_t>(bits >> 32));
    return s;
}

int Compiler::asF64(const EValue& v) {
    // No copy is made here, so the result may be a variable's own slot and must not be
    // overwritten.
    if (!v.isBool) return v.slot;
    int d = newSlot();
    emit(O_CONVERT, static_cast<uint32_t>(d), static_cast<uint32_t>(v.slot), C_F64_CONVERT_I32_S);
    return d;
}

int Compiler::idxI32(const EValue& v) {
    if (v.isBool) return v.slot;
    int d = newSlot();
    emit(O_CONVERT, static_cast<uint32_t>(d), static_cast<uint32_t>(v.slot), C_I32_TRUNC_F64_S);
    return d;
}

int Compiler::wordI32(const EValue& v) {
    uint32_t w;
    // A literal is settled at compile time: -1 becomes 0xFFFFFFFF. One outside wordOf's range
    // falls through to the run-time conversion.
    if (v.isNumLit && wordOf(v.numValue, w)) return intConst(w);
    if (v.isBool) return v.slot;
    // Modulo 2^32, so that a number from 2^31 on (an opaque ARGB colour) keeps its bits; below
    // 2^31 this is the signed truncation.
    int d = newSlot();
    emit(O_CONVERT, static_cast<uint32_t>(d), static_cast<uint32_t>(v.slot), C_I32_TRUNC_F64_U);
    return d;
}

int Compiler::binSlot(uint32_t o, int l, int r) {
    int d = newSlot();
    emit(op(o, kTypeF64), static_cast<uint32_t>(d), static_cast<uint32_t>(l),
         static_cast<uint32_t>(r));
    return d;
}

int Compiler::binSlotI32(uint32_t o, int l, int r) {
    int d = newSlot();
    emit(op(o, kTypeI32), static_cast<uint32_t>(d), static_cast<uint32_t>(l),
         static_cast<uint32_t>(r));
    return d;
}

uint32_t Compiler::dataBytes(const void* p, size_t n) {
    const uint32_t addr = kDataBase + static_cast<uint32_t>(mod_.data.size());
    // Comparing with the room left avoids an overflow in size + n. After a refusal the returned
    // address has no bytes behind it.
    if (n > kMaxDataBytes - mod_.data.size()) {
        dataFull_ = true;  // reported by the statement that asked for it
        return addr;
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    mod_.data.insert(mod_.data.end(), b, b + n);
    return addr;
}

uint32_t Compiler::dataZeros(size_t n) {
    const uint32_t addr = kDataBase + static_cast<uint32_t>(mod_.data.size());
    if (n > kMaxDataBytes - mod_.data.size()) {
        dataFull_ = true;
        return addr;
    }
    mod_.data.resize(mod_.data.size() + n, 0);
    return addr;
}

void Compiler::stringLit(const std::string& s, uint32_t& ptr, uint32_t& len) {
    // The extra byte is the terminating NUL, which len leaves out: "abc" takes 4 bytes and reports
    // 3.
    ptr = dataBytes(s.c_str(), s.size() + 1);
    len = static_cast<uint32_t>(s.size());
}

int Compiler::arrLoad(const EValue& arr, int idx, bool wantStr) {
    int s = slotArea(2);
    // Index scaling is a shift: by 3 for a stride of 8, by 2 for a stride of 4. Index 5 thus lands
    // 40 or 20 bytes past the array's address.
    constInto(s + 1, arr.arrStride == 8 ? 3 : 2);
    emit(op(O_SHL, kTypeI32), static_cast<uint32_t>(s), static_cast<uint32_t>(idx),
         static_cast<uint32_t>(s + 1));
    int b = intConst(arr.arrAddr);
    int e = binSlotI32(O_ADD, b, s);
    int r = newSlot();
    emit(op(O_LOAD, wantStr ? kTypeI32 : kTypeF64), static_cast<uint32_t>(r),
         static_cast<uint32_t>(e), 0);
    return r;
}

int Compiler::emitWords(const std::vector<Word>& words) {
    const int base = slotArea(static_cast<int>(words.size()));
    for (size_t i = 0; i < words.size(); ++i) {
        const int w = base + static_cast<int>(i);
        if (words[i].slot >= 0)
            emit(op(O_MOV, kTypeI32), static_cast<uint32_t>(w),
                 static_cast<uint32_t>(words[i].slot), 0);
        else
            constInto(w, words[i].value);
    }
    return base;
}

long Compiler::producerOf(int slot, int mark) const {
    // Slots below mark may belong to variables. While instructions are being dropped, the last one
    // kept is not the one that was to write the slot.
    if (slot < mark || dropping_ || mod_.code.empty()) return -1;
    const Insn& in = mod_.code.back();
    if (in.a != static_cast<uint32_t>(slot)) return -1;
    // Operand a is not a destination in every instruction, so matching it is not enough. Opcodes
    // not listed, O_SYSCALL among them, keep their separate copy.
    switch (opOf(in.op)) {
        case O_CONST:
        case O_MOV:
        case O_ADD:
        case O_SUB:
        case O_MUL:
        case O_DIV_S:
        case O_AND:
        case O_OR:
        case O_SHL:
        case O_ABS:
        case O_FLOOR:
        case O_TRUNC:
        case O_EQ:
        case O_NE:
        case O_LT_S:
        case O_GT_S:
        case O_LE_S:
        case O_GE_S:
        case O_LOAD:
        case O_CONVERT:
        case O_CALL:
            return static_cast<long>(mod_.code.size()) - 1;
        default:
            return -1;
    }
}

bool Compiler::wordOf(double v, uint32_t& out) {
    // Written so that NaN fails. The bounds are open because truncation follows: -2147483648.5
    // still fits, as -2147483648.
    if (!(v > -2147483649.0 && v < 4294967296.0)) return false;
    const double t = std::trunc(v);
    // Negative values go through int32_t because converting a negative double straight to an
    // unsigned type is undefined.
    out = t < 0 ? static_cast<uint32_t>(static_cast<int32_t>(t)) : static_cast<uint32_t>(t);
    return true;
}

// The present block of SYS_UI_PRESENT is staged in the top kPresentStageBytes of guest memory,
// so the memory is sized to keep the data segment below it: show never writes over data.
void Compiler::finishModule() {
    const uint64_t dataSize = mod_.data.size();
    if (dataSize > 0) mod_.segs.push_back(DataSeg{kDataBase, dataSize, 0});
    // Rounds up to whole pages, so one byte past a page boundary costs another full page.
    uint64_t pages = (dataSize + kDataBase + kPresentStageBytes + kPageSize - 1) / kPageSize;
    if (pages == 0) pages = 1;
    std::memcpy(mod_.h.magic, kMagic, 4);
    mod_.h.version = kVersion;
    mod_.h.flags = mod_.names.empty() ? 0 : kFlagHasNames;
    mod_.h.entryFunc = 0;
    mod_.h.funcCount = static_cast<uint32_t>(mod_.funcs.size());
    mod_.h.codeCount = mod_.code.size();
    mod_.h.nameBlobSize = static_cast<uint32_t>(mod_.names.size());
    // Initial and maximum size are equal, which leaves the memory no room to grow.
    mod_.h.memInitPages = pages;
    mod_.h.memMaxPages = pages;
}

}  // namespace qor::qels

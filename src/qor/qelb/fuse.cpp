// Fused runs. Each run is a sequence the compiler emits together, recognised by its handlers
// and by how its operands connect (the slot one instruction writes is the one the next reads).
// The run's first entry gets the fused handler; the other entries keep their own, so a jump
// into the middle of a run still executes plain instructions, and the fused handler reads each
// instruction's operands from that instruction's own entry. A fused handler writes every slot
// the plain sequence writes, in the same order, and ends the run where the plain sequence would
// end it (a failed access, a jump out of the function). Runs never span a boundary entry.
#include "decoded.h"

namespace qor::qelb {

size_t fuseRuns(Decoded& d, const std::vector<uint16_t>& x, const void* const* table) {
    DInsn* const c = d.code.data();
    const size_t n = d.code.size();
    auto is = [&](size_t i, uint32_t op) { return i < n && x[i] == op; };
    auto cmpF64 = [&](size_t i) { return i < n && x[i] >= X_EQ_F64 && x[i] <= X_GE_F64; };
    auto binF64 = [&](size_t i) { return i < n && x[i] >= X_ADD_F64 && x[i] <= X_DIV_F64; };
    // A branch on the slot that the instruction before it wrote.
    auto branchOn = [&](size_t i) {
        return i < n && (x[i] == X_JZ || x[i] == X_JNZ) && c[i].b == c[i - 1].a;
    };
    auto cmpBranch = [&](uint32_t first, size_t i) {
        return first + 2 * (x[i] - X_EQ_F64) + (x[i + 1] == X_JNZ ? 1 : 0);
    };
    // Element address: {shl s, idx, k} {const b, base} {add e, b, s} at i, with the shift count
    // in slot `k` and the index in slot `idx`.
    auto address = [&](size_t i, uint32_t idx, uint32_t k) {
        return is(i, X_SHL_I32) && is(i + 1, X_CONST) && is(i + 2, X_ADD_I32) && c[i].b == idx &&
               c[i].c == k && c[i + 1].a != c[i].a && c[i + 2].b == c[i + 1].a &&
               c[i + 2].c == c[i].a;
    };
    // {const k} {convert idx, x, i32-trunc-f64} address {store e, value} at i.
    auto elemStore = [&](size_t i) {
        return is(i, X_CONST) && is(i + 1, X_CVT15) && c[i + 1].a != c[i].a &&
               address(i + 2, c[i + 1].a, c[i].a) && is(i + 5, X_STORE64) &&
               c[i + 5].a == c[i + 4].a;
    };
    size_t fused = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t f = X_COUNT;
        if (is(i, X_CVT15) && is(i + 1, X_CONST) && c[i + 1].a != c[i].a &&
            address(i + 2, c[i].a, c[i + 1].a) && (is(i + 5, X_LOAD64) || is(i + 5, X_LOAD32U)) &&
            c[i + 5].b == c[i + 4].a)
            f = x[i + 5] == X_LOAD64 ? X_ELEM_LOAD64 : X_ELEM_LOAD32;
        else if (elemStore(i))
            f = X_ELEM_STORE64;
        else if (is(i, X_CONST) && elemStore(i + 1) && c[i + 6].b == c[i].a)
            f = X_K_ELEM_STORE64;  // the stored value is a constant set just before
        else if (is(i, X_ADD_F64) && is(i + 1, X_LT_F64) && c[i + 1].b == c[i].a &&
                 is(i + 2, X_JNZ) && branchOn(i + 2))
            f = X_ADD_LT_JNZ;
        else if (is(i, X_CONST) && cmpF64(i + 1) && c[i + 1].c == c[i].a && c[i + 1].b != c[i].a &&
                 branchOn(i + 2))
            f = cmpBranch(X_KF_EQ_JZ, i + 1);
        else if (cmpF64(i) && branchOn(i + 1))
            f = cmpBranch(X_F_EQ_JZ, i);
        else if (is(i, X_CONST) && binF64(i + 1) && c[i + 1].c == c[i].a && c[i + 1].b != c[i].a)
            f = X_K_ADD_F64 + (x[i + 1] - X_ADD_F64);
        if (f != X_COUNT) {
            c[i].h = table[f];
            ++fused;
        }
    }
    return fused;
}

}  // namespace qor::qelb

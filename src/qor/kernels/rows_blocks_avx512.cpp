// The GGUF block kinds' row kernels built for the AVX-512 level (rows_blocks_simd.h): the same
// eight-lane code with the wider register file and encodings of that level, and Q2_K in sixteen
// lanes.
//
// GCC 12's AVX-512 headers build some results from a self-initialised variable, which its own
// uninitialised-use warning reports at every inlined call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "row_kernels.h"
#include "rows_blocks_simd.h"

QOR_BLOCK_ROW_KERNELS(Avx512)

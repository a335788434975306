// The GGUF block kinds' row kernels built for the AVX-512 level (rows_blocks_simd.h): the same
// eight-lane code with the wider register file and encodings of that level, and Q2_K in sixteen
// lanes.

#include "avx512_intrin.h"

#include "row_kernels.h"
#include "rows_blocks_simd.h"

QOR_BLOCK_ROW_KERNELS(Avx512)

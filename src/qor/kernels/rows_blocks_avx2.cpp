// The GGUF block kinds' row kernels built for AVX2 + FMA + F16C (rows_blocks_simd.h).
#include "row_kernels.h"
#include "rows_blocks_simd.h"

QOR_BLOCK_ROW_KERNELS(Avx2)

// The GGUF block kinds' row kernels built for the AVX-512 level (rows_blocks_simd.h): the same
// eight-lane code, which the weights' memory stream bounds, with the wider register file and
// encodings of that level.
#include "row_kernels.h"
#include "rows_blocks_simd.h"

QOR_BLOCK_ROW_KERNELS(Avx512)

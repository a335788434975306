// The GGUF block kinds' row kernels built for AVX2 + FMA + F16C (rows_blocks_simd.h), and their
// multi-token kernels (rows_blocks_tokens.h).
#include "row_kernels.h"
#include "rows_blocks_simd.h"
#include "rows_blocks_tokens.h"

QOR_BLOCK_ROW_KERNELS(Avx2)

namespace qor::ops::detail {

// Indexed by type code: F32, F16, BF16, Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, Q8_K, Q5_0, Q5_1, Q4_1,
// Q2_K, Q3_K, IQ4_NL, IQ4_XS.
const TokenKernelTable kAvx2BlockTokens = {{{},
                                            {},
                                            {},
                                            StepTokens<Q40Lanes>::kernel,
                                            Q80Tokens::kernel,
                                            {},
                                            {},
                                            {},
                                            {},
                                            StepTokens<Q50Lanes>::kernel,
                                            StepTokens<Q51Lanes>::kernel,
                                            StepTokens<Q41Lanes>::kernel,
                                            SuperBlockTokens<Q2KSteps>::kernel,
                                            SuperBlockTokens<Q3KSteps>::kernel,
                                            StepTokens<IQ4NLLanes>::kernel,
                                            SuperBlockTokens<IQ4XSSteps>::kernel}};

}  // namespace qor::ops::detail

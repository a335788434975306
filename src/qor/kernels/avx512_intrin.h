// The x86 intrinsics for sources built for the AVX-512 level. Include it before anything that
// includes <immintrin.h>: GCC 12's AVX-512 headers build some results from a self-initialised
// variable, which its own uninitialised-use warning reports at every inlined call.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

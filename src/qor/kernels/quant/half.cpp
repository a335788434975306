// IEEE binary16 conversions (public entry points).
#include "half_impl.h"
#include "qor/kernels/quant/quant.h"

namespace qor::quant {

uint16_t f32ToF16(float value) {
    return f32ToF16Impl(value);
}

float f16ToF32(uint16_t bits) {
    return f16ToF32Impl(bits);
}

}  // namespace qor::quant

// Whether the Llama runtime can run an opened container, before anything is bound: a
// Llama-shaped family (or none stated), no expert weights, settings that agree with the
// embedding and with every layer matrix. The refusal names the tensor or setting that stops it.
#pragma once

#include <cstdint>
#include <string>

#include "qor/base/dtype.h"
#include "qor/base/status.h"
#include "qor/container/qel_loader.h"

namespace qor {

Status checkLlamaModel(QELLoader& loader);

// Whether the matrix kernels multiply a matrix `name` of element type `type` whose rows hold
// `width` elements (a type with a row kernel, rows of whole blocks); the refusal names the
// tensor and its type.
Status checkMatrixType(const std::string& name, DType type, uint64_t width);

}  // namespace qor

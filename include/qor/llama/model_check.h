// Whether the Llama runtime can run an opened container, before anything is bound: a
// Llama-shaped family (or none stated), no expert weights, settings that agree with the
// embedding and with every layer matrix. The refusal names the tensor or setting that stops it.
#pragma once

#include <cstdint>
#include <string>

#include "qor/base/dtype.h"
#include "qor/base/status.h"
#include "qor/container/qel_loader.h"
#include "qor/llama/llama_decoder.h"

namespace qor {

Status checkLlamaModel(QELLoader& loader);

// Whether the matrix kernels multiply a matrix `name` of element type `type` whose rows hold
// `width` elements (a type with a row kernel, rows of whole blocks); the refusal names the
// tensor and its type.
Status checkMatrixType(const std::string& name, DType type, uint64_t width);

// The settings `c` (as parsed from the metadata) against the tensors present, before any
// per-layer loop or allocation: a layer count with its layers there, sizes whose products fit
// in 64 bits and in the file, a vocabulary the embedding holds, head counts that divide the
// query rows. Cheap: a few tensor look-ups whatever the settings say.
Status checkLlamaSizes(const LlamaConfig& c, const QELLoader& loader);

}  // namespace qor

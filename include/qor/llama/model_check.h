// Whether the Llama runtime can run an opened container, before anything is bound: a
// Llama-shaped family (or none stated), no expert weights, settings that agree with the
// embedding and with every layer matrix. The refusal names the tensor or setting that stops it.
#pragma once

#include "qor/base/status.h"
#include "qor/container/qel_loader.h"

namespace qor {

Status checkLlamaModel(QELLoader& loader);

}  // namespace qor

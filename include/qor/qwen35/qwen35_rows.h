// The row products of the Qwen3.5 model: the kernels library's decoded-row-order variant, whose
// bits the model's results are fixed by.
#pragma once

#include "qor/kernels/ordered_rows.h"

namespace qwen35 {

using qor::ops::rowsDotAdd;
using qor::ops::rowsDotAddTokens;
using qor::ops::rowsDotAddTokensWith;
using qor::ops::rowsDotAddWith;
using qor::ops::rowsSeqDot;
using qor::ops::rowsSeqDotWith;
using qor::ops::rowTypeSupported;

}  // namespace qwen35

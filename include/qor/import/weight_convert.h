// Conversion of a weight source into a model container writer: every tensor is renamed with
// qor::adapter::toQelName, fused query-key-value tensors are cut into three, and the writer is
// handed pointers into the source's memory, so no tensor byte is copied before the container
// is written. Messages begin "convert: ".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_writer.h"
#include "qor/import/weight_source.h"

namespace qor {

// Conversion counters; only ever increased, so one record passed to several calls (one per
// shard) gives the totals.
struct WeightStats {
    uint64_t tensors = 0;  // tensors added to the writer, each slice of a fused tensor one
    uint64_t bytes = 0;    // their byte counts
};

// Adds every tensor of `source`, in index order, to `writer` (the three slices of a fused
// tensor in the order query, key, value). The writer borrows the source's bytes: the source
// must stay alive and unchanged until the writer's write has returned. The first failure ends
// the call; tensors added before it stay in the writer, which must then not be written.
//
// Shapes are taken in the container's order (row width first, see weight_source.h) and
// written as they come. Refused with a message naming the tensor: a tensor the container could
// not hold (a type it does not know, a row width that is not a whole number of the type's
// blocks, a byte count that does not match the shape, a name of 64 bytes or more), a target
// name that is already in the writer, and a fused tensor that does not split into whole, equal
// slices of its outermost dim (more than two dims, rows not a multiple of the slice count,
// slices that are not whole blocks).
Status convertWeights(WeightSource& source, const std::string& architecture, QEL2Writer& writer,
                      WeightStats* stats);

// One safetensors file into one container (architecture "generic", model values all 0).
// Nothing is left at `dst` after a failure, and an existing file there is replaced only by a
// complete new container (see writeContainerFile).
Status convertSafetensorsFile(const std::string& src, const std::string& dst, WeightStats* stats);

// Opens the weight file at `path` as a new source of one kind (openStSource, openPtSource).
using OpenWeightSource = Status (*)(const std::string& path, std::unique_ptr<WeightSource>& out);
Status openStSource(const std::string& path, std::unique_ptr<WeightSource>& out);

// Converts the weight files `paths`, in order, into `writer` (already given its model values,
// metadata and tokenizer) and writes it to `dst` with writeContainerFile. Every source stays
// open until the write has returned, whatever the outcome; the first failure is returned.
// `check`, when given, sees the filled writer before the write; its failure is returned.
Status convertWeightFiles(const std::vector<std::string>& paths, OpenWeightSource open,
                          const std::string& architecture, QEL2Writer& writer, WeightStats* stats,
                          const std::string& dst,
                          const std::function<Status(const QEL2Writer&)>& check = nullptr);

// Writes the container to `dst` + ".tmp" and renames it to `dst` once complete, after every
// tensor has passed the reader's rule (QEL2Writer::checkTensors; else nothing is written). On
// any failure the temporary is removed and whatever was at `dst` is left as it was.
Status writeContainerFile(QEL2Writer& writer, const std::string& dst);

}  // namespace qor

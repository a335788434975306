/*
 * Carries tensors from weight sources into a container writer and writes the result to disk.
 * convertWeights() maps each name, then either cuts a fused tensor into its parts or checks a
 * single one, and both routes end in Adder, which guards names and keeps the statistics. The two
 * file-level functions open their sources, run that conversion and hand the filled writer to
 * writeContainerFile(). The first error ends the run before anything is written.
 */
#include "qor/import/weight_convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "qor/base/file_io.h"
#include "qor/container/qel2_format.h"
#include "qor/import/tensor_names.h"

namespace qor {

namespace {

constexpr size_t kMaxName = 63;  // what the container's tensor index holds

// The types a fused tensor may have.
bool splittable(uint16_t dtype) {
    switch (DType(dtype)) {
        case DType::F32:
        case DType::F16:
        case DType::BF16:
        case DType::Q4_K:
        case DType::Q5_K:
        case DType::Q6_K:
            return true;
        default:
            return false;
    }
}

std::string quoted(const std::string& name) {
    return "'" + name + "'";
}

// Gate in front of the writer that keeps names short enough and unique. It starts from the names
// already in the writer because each source gets a new Adder, and a tensor repeated in a second
// shard must still be caught.
class Adder {
  public:
    Adder(QEL2Writer& w, WeightStats* stats) : w_(w), stats_(stats) {
        for (const QEL2Writer::TensorMeta& t : w.tensors()) taken_.insert(t.name);
    }

    // bytes must be the full size of the data at that pointer. A refused tensor is neither counted
    // nor remembered.
    Status add(const void* data, const std::string& name, uint16_t dtype, const uint64_t* shape,
               uint16_t ndim, uint64_t bytes) {
        if (name.size() > kMaxName)
            return Status(StatusCode::InvalidFormat,
                          "convert: tensor name longer than 63 bytes " + quoted(name));
        if (taken_.count(name))
            return Status(StatusCode::InvalidFormat, "convert: duplicate tensor " + quoted(name));
        Status s = w_.addTensorFromMem(data, name.c_str(), dtype, shape, ndim, bytes);
        if (!s.ok()) return s;
        // Recorded only after the writer has accepted the tensor, so taken_ stays in step with its
        // contents.
        taken_.insert(name);
        if (stats_) {
            // Adds to what is there, so one WeightStats can total several files; a fused tensor
            // counts once for each slice.
            stats_->tensors += 1;
            stats_->bytes += bytes;
        }
        return Status::success();
    }

  private:
    QEL2Writer& w_;
    WeightStats* stats_;
    std::unordered_set<std::string> taken_;
};

// A single tensor must be one the container can hold and hand back (the reader's rule). Scalars
// and empty tensors are left to the writer, which refuses them.
Status checkStorable(const WeightTensor& t) {
    if (t.ndim < 1 || t.ndim > 4 || t.size == 0) return Status::success();
    using qel2::TensorFault;
    switch (qel2::tensorFault(t.dtype, t.shape, t.ndim, t.size)) {
        case TensorFault::None:
        // The rank was tested above, so BadRank is treated like the other rank cases and left to
        // the writer.
        case TensorFault::BadRank:
            return Status::success();
        case TensorFault::UnknownType:
            return Status(StatusCode::Unsupported, "convert: tensor " + quoted(t.name) +
                                                       " has unknown type " +
                                                       std::to_string(t.dtype));
        // The importer accepts a last dim that ends in a partial block, but a tensor reported as
        // such here is refused. shape[0] is the innermost dim, the row length.
        case TensorFault::PartialBlock:
            return Status(StatusCode::Unsupported,
                          "convert: tensor " + quoted(t.name) + " has rows of " +
                              std::to_string(t.shape[0]) + " elements, not a whole number of " +
                              std::to_string(dtypeFormat(t.dtype)->blockElems) + "-element blocks");
        case TensorFault::SizeMismatch:
            break;
    }
    return Status(StatusCode::Corrupted, "convert: tensor " + quoted(t.name) + " holds " +
                                             std::to_string(t.size) +
                                             " bytes, not what its shape needs");
}

// Shapes are innermost first, so the query, key and value parts are the three equal ranges of
// the outermost dim: three contiguous byte ranges of the row-major data.
Status splitFused(const WeightTensor& t, const adapter::Mapping& m, Adder& adder) {
    const std::string name = quoted(t.name);
    // Also keeps unknown type numbers from reaching the dtypeFormat dereference in the error path
    // below.
    if (!splittable(t.dtype)) {
        return Status(StatusCode::Unsupported, "convert: fused tensor " + name + " has type " +
                                                   std::to_string(t.dtype) +
                                                   ", which cannot be split");
    }
    if (t.ndim < 1 || t.ndim > 2) {
        return Status(StatusCode::InvalidFormat, "convert: fused tensor " + name + " has " +
                                                     std::to_string(t.ndim) +
                                                     " dims; only 1 or 2 can be split");
    }
    // convertWeights comes here only with more than one slice, so the remainder and division below
    // have a nonzero divisor.
    const uint64_t parts = m.slices.size();
    const uint16_t outer = uint16_t(t.ndim - 1);
    const uint64_t total = t.shape[outer];
    if (total % parts != 0) {
        return Status(StatusCode::InvalidFormat,
                      "convert: fused tensor " + name + " has " + std::to_string(total) +
                          " rows, not a multiple of " + std::to_string(parts));
    }
    // Only the outermost dim changes; the others carry over to each slice.
    uint64_t shape[4] = {t.shape[0], t.shape[1], t.shape[2], t.shape[3]};
    shape[outer] = total / parts;
    uint64_t sliceBytes = 0, whole = 0;
    // Tested on the slice, not the whole tensor. In a 1-D tensor the cut runs along the row
    // itself: with 256-element blocks, 384 elements would give slices of 128, which are not whole
    // blocks. In a 2-D tensor the row length is the same before and after the split.
    if (!tensorBytes(t.dtype, shape, t.ndim, &sliceBytes)) {
        const uint32_t block = dtypeFormat(t.dtype)->blockElems;
        return Status(StatusCode::InvalidFormat,
                      t.ndim == 1
                          ? "convert: fused tensor " + name + " has " + std::to_string(total) +
                                " elements, which do not split into " + std::to_string(parts) +
                                " slices of whole " + std::to_string(block) + "-element blocks"
                          : "convert: fused tensor " + name + " has rows of " +
                                std::to_string(t.shape[0]) + " elements, not a whole number of " +
                                std::to_string(block) + "-element blocks");
    }
    // The slices must cover the tensor's bytes exactly; a source that delivers fewer would
    // otherwise have them read past its end.
    if (__builtin_mul_overflow(sliceBytes, parts, &whole) || whole != t.size) {
        return Status(StatusCode::Corrupted, "convert: fused tensor " + name + " holds " +
                                                 std::to_string(t.size) +
                                                 " bytes, not what its shape needs");
    }
    const uint8_t* base = static_cast<const uint8_t*>(t.data);
    for (uint64_t j = 0; j < parts; ++j) {
        // The offset cannot overflow, since it is below whole, which was checked above. If a later
        // slice is refused, the earlier ones remain in the writer.
        Status s =
            adder.add(base + j * sliceBytes, m.slices[j].name, t.dtype, shape, t.ndim, sliceBytes);
        if (!s.ok()) return s;
    }
    return Status::success();
}

}  // namespace

// Stops at the first error without undoing earlier additions to the writer or stats, so a writer
// that comes back with a failure holds a partial model and must not be written.
Status convertWeights(WeightSource& source, const std::string& architecture, QEL2Writer& writer,
                      WeightStats* stats) {
    Adder adder(writer, stats);
    for (size_t i = 0; i < source.count(); ++i) {
        WeightTensor t;
        if (!source.tensorAt(i, t))
            return Status(StatusCode::Corrupted, "convert: cannot read tensor");
        const adapter::Mapping m = adapter::toQelName(architecture, t.name);
        // toQelName gives no mapping only for an empty name.
        if (!m.ok)
            return Status(StatusCode::InvalidFormat,
                          "convert: cannot map tensor " + quoted(t.name));
        Status s;
        // An ordinary tensor has no slices and uses m.name; a fused one has three and no name.
        if (m.slices.size() > 1) {
            s = splitFused(t, m, adder);
        } else {
            s = checkStorable(t);
            if (s.ok()) s = adder.add(t.data, m.name, t.dtype, t.shape, t.ndim, t.size);
        }
        if (!s.ok()) return s;
    }
    return Status::success();
}

// The tensor check runs before any file is touched. The writer is then given the temporary path
// that writeFileReplacing supplies, not dst itself.
Status writeContainerFile(QEL2Writer& writer, const std::string& dst) {
    if (Status s = writer.checkTensors(); !s.ok()) return s;
    return writeFileReplacing(
        dst, [&](const std::string& tmp) { return writer.write(tmp.c_str()); }, "convert: ");
}

// out receives the source even when opening fails, so callers must go by the status and not by
// whether out is set.
Status openStSource(const std::string& path, std::unique_ptr<WeightSource>& out) {
    auto source = std::make_unique<StSource>();
    Status s = source->open(path.c_str());
    out = std::move(source);
    return s;
}

// Tensors are added in the order of paths, and metadata is up to the caller, who supplies the
// writer. The sources are destroyed on return, so the writer must not be written again afterwards.
Status convertWeightFiles(const std::vector<std::string>& paths, OpenWeightSource open,
                          const std::string& architecture, QEL2Writer& writer, WeightStats* stats,
                          const std::string& dst,
                          const std::function<Status(const QEL2Writer&)>& check) {
    // The writer borrows every source's mapped bytes: all sources live until it has written.
    std::vector<std::unique_ptr<WeightSource>> sources;
    sources.reserve(paths.size());
    for (const std::string& p : paths) {
        // The slot is made first so that open fills a pointer the vector already owns.
        sources.emplace_back();
        Status s = open(p, sources.back());
        if (!s.ok()) return s;
        s = convertWeights(*sources.back(), architecture, writer, stats);
        if (!s.ok()) return s;
    }
    // The optional check sees the writer with the tensors of all files in it, and its refusal
    // stops the run before dst is written.
    if (check) {
        Status s = check(writer);
        if (!s.ok()) return s;
    }
    return writeContainerFile(writer, dst);
}

// Converts one file on its own. The fixed architecture "generic" means the gemma naming rule does
// not apply, so post_attention_layernorm becomes ffn_norm.
Status convertSafetensorsFile(const std::string& src, const std::string& dst, WeightStats* stats) {
    // The source outlives the write: the writer reads the tensor bytes from its mapping.
    StSource source;
    Status s = source.open(src.c_str());
    if (!s.ok()) return s;
    // Declared after source, so it is destroyed first and does not outlive the mapping it points
    // into.
    QEL2Writer writer;
    writer.setModelInfo(0, 0, 0, 0);
    s = writer.addMetaStr("general.architecture", "generic");
    if (!s.ok()) return s;
    s = convertWeights(source, "generic", writer, stats);
    if (!s.ok()) return s;
    return writeContainerFile(writer, dst);
}

}  // namespace qor

/*
 * Opens a QEL2 file for reading and keeps a name-searchable list of tensor views. open() resets
 * the object, takes over header fields, views, tokenizer and graph, and sets valid_ last;
 * findTensor() answers null until then. Pointers from findTensor() refer to elements of views_, so
 * close(), a new open() or destruction ends them.
 */
#include "qor/container/qel_loader.h"

#include <algorithm>
#include <cstring>

namespace qor {

QELLoader::~QELLoader() {
    close();
}

Status QELLoader::open(const char* path) {
    close();
    Status st = reader_.open(path);
    if (!st.ok()) return st;

    const qel2::Header& h = reader_.header();
    info_.modelType = h.modelType;
    info_.hiddenSize = h.hiddenSize;
    info_.layerCount = h.layerCount;
    info_.vocabSize = h.vocabSize;
    info_.tensorCount = reader_.tensorCount();

    // The reader has already refused unknown type codes, bad ranks and entries whose bytes
    // do not lie inside the weight data, so every view here is safe to read in full.
    const qel2::TensorEntry* ents = reader_.tensors();
    views_.reserve(reader_.tensorCount());
    for (size_t i = 0; i < reader_.tensorCount(); ++i) {
        const qel2::TensorEntry& e = ents[i];
        qel2::TensorView rv = reader_.tensorView(i);
        TensorView v;
        v.data = rv.ptr;
        v.size = rv.size;
        v.ndim = rv.ndim;
        for (uint16_t d = 0; d < rv.ndim && d < 4; ++d) v.shape[d] = rv.shape[d];
        v.dtype = DType(rv.dtype);
        v.quant.quantType = rv.dtype;
        v.quant.blockSize = rv.blockSize;
        v.quant.bytesPerBlock = rv.bytesPerBlock;
        // There may be fewer quantization records than tensors; the remaining views keep the
        // defaults of these three fields.
        if (i < reader_.quantInfoCount()) {
            qel2::QuantEntry q = reader_.quantEntry(i);
            v.quant.scaleBytes = q.scaleBytes;
            v.quant.scaleOffset = q.scaleOffset;
            v.quant.zeroOffset = q.zeroOffset;
        }
        // The name field need not end in a zero byte, so the length is limited by nameLen, 64 and
        // the first zero.
        v.name.assign(e.name, strnlen(e.name, std::min<size_t>(e.nameLen, 64)));
        views_.push_back(std::move(v));
    }

    if (!reader_.readTokenizer(tokenizer_))
        return Status::invalidFormat("QELLoader: no tokenizer section");
    chatTemplate_ = tokenizer_.chatTemplate;
    const uint8_t* g = reader_.sectionData(qel2::SectionType::Graph);
    uint64_t gn = reader_.sectionSize(qel2::SectionType::Graph);
    if (g && gn) graph_.assign(reinterpret_cast<const char*>(g), size_t(gn));
    valid_ = true;
    return Status::success();
}

const TensorView* QELLoader::findTensor(const std::string& name) const {
    if (!valid_) return nullptr;
    // Needs views_ sorted by name, which holds for QEL2Writer's files because it sorts the index
    // and open() keeps that order. lower_bound may stop at a later name, so equality is tested
    // afterwards.
    auto it =
        std::lower_bound(views_.begin(), views_.end(), name,
                         [](const TensorView& v, const std::string& n) { return v.name < n; });
    if (it != views_.end() && it->name == name) return &*it;
    return nullptr;
}

void QELLoader::close() {
    reader_.close();
    views_.clear();
    views_.shrink_to_fit();
    tokenizer_ = TokenizerData();
    chatTemplate_.clear();
    graph_.clear();
    info_ = ModelInfo();
    valid_ = false;
}

}  // namespace qor

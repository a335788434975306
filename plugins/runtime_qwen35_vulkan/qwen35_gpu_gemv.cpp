// K-quant matrix-vector products on the GPU, batched per submission, and the layer plan.
#include "qwen35_gpu_gemv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/kernels/tensor_type.h"
#include "qor/vulkan/row_product.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_shaders.h"

namespace qor::vulkan::spirv {
extern const uint32_t qwen35_q5k_gemv_spv[];
extern const size_t qwen35_q5k_gemv_spv_words;
}  // namespace qor::vulkan::spirv

namespace qwen35gpu {

using qor::DType;
using qor::GPUTensorView;
using qor::vulkan::VulkanBuffer;
using qor::vulkan::VulkanKernel;

namespace {

constexpr uint32_t kPushBytes = 16;  // {n, k, k / 256, bytes per row}

bool kQuant(DType t) {
    return t == DType::Q4_K || t == DType::Q5_K || t == DType::Q6_K;
}

// A host-visible buffer of at least `bytes`; recreated at exactly that size when smaller.
bool ensure(qor::vulkan::VulkanContext& ctx, VulkanBuffer& b, size_t bytes) {
    if (b.handle() && b.size() >= bytes) return true;
    b.destroy();
    if (b.create(ctx, bytes, true).ok()) return true;
    b.destroy();
    return false;
}

}  // namespace

bool rowGeometry(const GPUTensorView& t, size_t k, uint64_t& rows, uint64_t& rowBytes) {
    if (!kQuant(t.dtype) || t.ndim < 2 || t.shape[0] != k || k == 0 || k % 256 != 0) return false;
    const qor::TensorTypeInfo* info = qor::tensorType(t.dtype);
    // The kernels step by the type's block size; a record that says otherwise (or none at all)
    // leaves the row size unknown.
    if (!info || t.quant.bytesPerBlock == 0 || t.quant.bytesPerBlock != info->blockBytes)
        return false;
    rowBytes = uint64_t(k / 256) * t.quant.bytesPerBlock;
    if (t.size == 0 || t.size % rowBytes != 0) return false;
    rows = t.size / rowBytes;
    uint64_t shapeRows = 1;
    for (uint16_t d = 1; d < t.ndim; ++d) shapeRows *= t.shape[d];
    return rows == shapeRows && rows <= 0xFFFFFFFFull;
}

bool GpuGemv::init(qor::GPUModelLoader& gpu) {
    gpu_ = &gpu;
    qor::vulkan::VulkanContext& ctx = gpu.context();
    const auto& q4 = qor::vulkan::embeddedShader(qor::vulkan::ShaderId::Q4KGemvLlama);
    const auto& q6 = qor::vulkan::embeddedShader(qor::vulkan::ShaderId::Q6KGemvLlama);
    if (!kQ4_.create(ctx, q4.code, q4.wordCount, 3, kPushBytes).ok()) return false;
    if (!kQ6_.create(ctx, q6.code, q6.wordCount, 3, kPushBytes).ok()) return false;
    if (!kQ5_.create(ctx, qor::vulkan::spirv::qwen35_q5k_gemv_spv,
                     qor::vulkan::spirv::qwen35_q5k_gemv_spv_words, 3, kPushBytes)
             .ok())
        return false;
    ok_ = true;
    return true;
}

VulkanKernel* GpuGemv::kernelFor(DType t) {
    switch (t) {
        case DType::Q6_K:
            return &kQ6_;
        case DType::Q5_K:
            return &kQ5_;
        default:
            return &kQ4_;
    }
}

bool GpuGemv::runJobs(Job* jobs, size_t n) {
    if (!ok_ || !gpu_ || n == 0) return false;
    qor::vulkan::VulkanContext& ctx = gpu_->context();
    for (size_t i = 0; i < n; ++i) {
        Slot& s = slots_[i];
        if (jobs[i].xSlot == i) {
            if (!ensure(ctx, s.bx, 4 * jobs[i].k)) return false;
            if (!s.bx.upload(jobs[i].x, 4 * jobs[i].k).ok()) return false;
        }
        if (!ensure(ctx, s.by, 4 * jobs[i].rows)) return false;
    }
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!ctx.beginCommand(&cmd).ok()) return false;
    bool recorded = true;
    for (size_t i = 0; i < n && recorded; ++i) {
        const Job& j = jobs[i];
        VulkanBuffer weight;  // names the tensor's buffer, owns nothing
        weight.adopt(j.w->buffer, size_t(j.w->bufferSize));
        recorded =
            qor::vulkan::recordRowProduct(ctx, cmd, *kernelFor(j.w->dtype), slots_[j.xSlot].bx,
                                          weight, slots_[i].by, j.rows, j.k, j.rowBytes)
                .ok();
    }
    // The outputs are read through the mapping once the fence has signalled.
    VkMemoryBarrier toHost{};
    toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    toHost.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &toHost, 0, nullptr, 0, nullptr);
    const bool submitted = ctx.submitAndWait(cmd).ok();
    kQ4_.resetSets();
    kQ5_.resetSets();
    kQ6_.resetSets();
    if (!recorded || !submitted) return false;
    ++submissions_;
    // Every output is mapped before any is written: a failure leaves all of them untouched.
    void* mapped[kMaxBatch] = {};
    size_t ready = 0;
    while (ready < n && slots_[ready].by.map(&mapped[ready]).ok()) ++ready;
    for (size_t i = 0; i < ready; ++i) {
        if (ready == n) std::memcpy(jobs[i].y, mapped[i], 4 * jobs[i].rows);
        slots_[i].by.unmap();
    }
    if (ready < n) return false;
    products_ += n;
    return true;
}

size_t GpuGemv::gemvMany(size_t n, const std::string* const* names, const float* const* x,
                         const size_t* k, float* const* y, bool* done) {
    Job jobs[kMaxBatch];
    size_t where[kMaxBatch];
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        done[i] = false;
        if (!gpu_ || m == kMaxBatch) continue;
        const GPUTensorView* t = gpu_->findTensor(*names[i]);
        uint64_t rows = 0, rowBytes = 0;
        if (!t || !t->buffer || !rowGeometry(*t, k[i], rows, rowBytes)) continue;
        // A product no split brings within the device's limits stays on the CPU, alone.
        if (!qor::vulkan::planRowChunks(gpu_->context().info(), rows, rowBytes,
                                        qor::vulkan::kRowProductRowsPerGroup, chunks_)
                 .ok())
            continue;
        Job& j = jobs[m];
        j = Job{t, rows, k[i], rowBytes, x[i], y[i], m};
        // Products of the same input share its upload.
        for (size_t e = 0; e < m; ++e)
            if (jobs[e].x == j.x && jobs[e].k == j.k) {
                j.xSlot = jobs[e].xSlot;
                break;
            }
        where[m++] = i;
    }
    if (m == 0 || !runJobs(jobs, m)) return 0;
    for (size_t e = 0; e < m; ++e) done[where[e]] = true;
    return m;
}

bool GpuGemv::gemvByName(const std::string& name, const float* x, size_t k, float* y) {
    const std::string* names[1] = {&name};
    float* ys[1] = {y};
    bool done = false;
    return gemvMany(1, names, &x, &k, ys, &done) == 1;
}

bool GpuGemv::setPlan(size_t nLayers, const std::string& plan) {
    layerDev_.clear();
    planSet_ = false;
    anyGpu_ = true;
    if (plan.empty()) return true;
    if (nLayers == 0) {
        std::fputs("[qwen35-gpu] layer plan ignored (no layers)\n", stderr);
        return false;
    }
    layerDev_.assign(nLayers, 'c');
    char rest = 'c';
    size_t assigned = 0;
    for (size_t at = 0;;) {
        const size_t comma = plan.find(',', at);
        const std::string tok =
            plan.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (tok.size() < 3 || (tok[0] != 'g' && tok[0] != 'c')) {
            std::fprintf(stderr, "[qwen35-gpu] bad plan token '%s'\n", tok.c_str());
        } else {
            const size_t colon = tok.find(':', 2);
            if (colon == std::string::npos) {
                rest = tok[0];
            } else {
                // The device number is read and not used: every 'g' layer runs on the one
                // device of the loader's context.
                const std::string count = tok.substr(colon + 1);
                size_t want = 0;
                if (count == "all") {
                    want = nLayers - assigned;
                } else {
                    const int c = std::atoi(count.c_str());
                    want = c > 0 ? size_t(c) : 0;
                }
                if (assigned >= nLayers) break;
                const size_t take = std::min(want, nLayers - assigned);
                for (size_t i = 0; i < take; ++i) layerDev_[assigned + i] = tok[0];
                assigned += take;
                rest = tok[0];
            }
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    for (size_t i = assigned; i < nLayers; ++i) layerDev_[i] = rest;
    size_t gpuLayers = 0;
    for (char c : layerDev_) gpuLayers += c == 'g';
    planSet_ = true;
    anyGpu_ = gpuLayers > 0;
    std::fprintf(stderr, "[qwen35-gpu] layer plan: %zu gpu / %zu cpu layers\n", gpuLayers,
                 nLayers - gpuLayers);
    return true;
}

bool GpuGemv::planAllows(const std::string& name) const {
    if (!planSet_) return true;
    if (name.size() > 4 && name.compare(0, 4, "blk.") == 0) {
        const size_t dot = name.find('.', 5);
        if (dot != std::string::npos) {
            const int layer = std::atoi(name.c_str() + 4);
            if (layer < 0 || size_t(layer) >= layerDev_.size()) return false;
            return layerDev_[size_t(layer)] == 'g';
        }
    }
    return anyGpu_;
}

void GpuGemv::destroy() {
    kQ4_.destroy();
    kQ6_.destroy();
    kQ5_.destroy();
    for (Slot& s : slots_) {
        s.bx.destroy();
        s.by.destroy();
    }
    ok_ = false;
}

bool gemvAdapter(void* ctx, const qor::TensorView* w, const float* x, float* acc) {
    if (!ctx || !w) return false;
    auto* g = static_cast<GpuGemv*>(ctx);
    if (!g->planAllows(w->name)) return false;
    return g->gemvByName(w->name, x, size_t(w->shape[0]), acc);
}

size_t gemvManyAdapter(void* ctx, size_t n, const qor::TensorView* const* w, const float* const* x,
                       float* const* acc, bool* done) {
    for (size_t i = 0; i < n; ++i) done[i] = false;
    if (!ctx || n > GpuGemv::kMaxBatch) return 0;
    auto* g = static_cast<GpuGemv*>(ctx);
    const std::string* names[GpuGemv::kMaxBatch];
    const float* xs[GpuGemv::kMaxBatch];
    float* ys[GpuGemv::kMaxBatch];
    size_t ks[GpuGemv::kMaxBatch], where[GpuGemv::kMaxBatch];
    bool got[GpuGemv::kMaxBatch];
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!w[i] || !g->planAllows(w[i]->name)) continue;
        names[m] = &w[i]->name;
        xs[m] = x[i];
        ys[m] = acc[i];
        ks[m] = size_t(w[i]->shape[0]);
        where[m++] = i;
    }
    if (m == 0) return 0;
    const size_t taken = g->gemvMany(m, names, xs, ks, ys, got);
    for (size_t e = 0; e < m; ++e) done[where[e]] = got[e];
    return taken;
}

}  // namespace qwen35gpu

// The trainer's GPU matrix multiplier over the Vulkan layer's context, buffers and kernel.
#include "vk_gemm.h"

#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>

#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_kernel.h"

namespace qor::vulkan::spirv {
// Without extern, a const at namespace scope would have internal linkage. The length is counted in
// 32-bit words, not bytes.
extern const uint32_t tune_sgemm_spv[];
extern const size_t tune_sgemm_spv_words;
}  // namespace qor::vulkan::spirv

namespace tune_vulkan {

namespace {

using qor::vulkan::VulkanBuffer;

const uint32_t* const kSgemmSpv = qor::vulkan::spirv::tune_sgemm_spv;
// Eight 32-bit values, the size of Product::push; the two must change together.
constexpr uint32_t kPushBytes = 32;
constexpr uint64_t kU32Range = uint64_t(1) << 32;

// a * b as elements, false on overflow.
bool mulElems(uint64_t a, uint64_t b, uint64_t& out) {
    // The builtin returns true on overflow, hence the negation.
    return !__builtin_mul_overflow(a, b, &out);
}

// The kernel indexes in unsigned 32 bits: every element count it reaches must stay below 2^32.
bool fitsKernel(uint64_t elems) {
    return elems < kU32Range;
}

// Whether a row-major rows x cols operand holds op(X) of opRows x opCols (transposed or not).
bool holds(uint64_t rows, uint64_t cols, bool trans, uint64_t opRows, uint64_t opCols) {
    // Storage larger than the shape is accepted. Transposing swaps the roles: a 4 x 6 array holds
    // a transposed operand of 6 x 4, because its 4 rows cover opCols and its 6 columns cover
    // opRows.
    return trans ? rows >= opCols && cols >= opRows : rows >= opRows && cols >= opCols;
}

}  // namespace

// A checked product, ready for run. It owns nothing: A and C belong to the caller, and B points to
// bufB_ or to a persistent buffer, so it must not outlive the call that built it.
struct VkGemm::Product {
    const float* A;
    uint64_t aBytes;
    const VulkanBuffer* B;
    float* C;
    uint64_t cBytes;
    uint32_t push[8];
    uint32_t groupsX, groupsY;
    bool empty;  // K = 0: C is all zeros, nothing runs on the device
};

// Constructor and destructor are defined here because the header only forward-declares the Vulkan
// classes, and unique_ptr needs the complete types to delete them.
VkGemm::VkGemm() = default;

VkGemm::~VkGemm() {
    destroy();
}

// The context and kernel are built in locals and moved into the members only once both exist, so a
// failure leaves the object empty and not ready. Handles from addPersistent do not survive a new
// init.
bool VkGemm::init(uint64_t deviceIndex) {
    destroy();
    auto ctx = std::make_unique<qor::vulkan::VulkanContext>();
    if (!ctx->init(size_t(deviceIndex)).ok()) return false;
    auto kernel = std::make_unique<qor::vulkan::VulkanKernel>();
    // The 3 stands for the buffers that run binds: A, B and C, in that order.
    if (!kernel->create(*ctx, kSgemmSpv, qor::vulkan::spirv::tune_sgemm_spv_words, 3, kPushBytes)
             .ok()) {
        kernel.reset();
        return false;
    }
    ctx_ = std::move(ctx);
    kernel_ = std::move(kernel);
    bufB_ = std::make_unique<VulkanBuffer>();
    persistent_.clear();
    // A name longer than 127 bytes is cut to fit, terminator included.
    std::snprintf(deviceName_, sizeof deviceName_, "%s", ctx_->info().deviceName.c_str());
    ready_ = true;
    submissions_ = 0;
    return true;
}

void VkGemm::destroy() {
    // Buffers and the kernel go before the context that owns their device.
    persistent_.clear();
    bufA_.clear();
    bufC_.clear();
    bufB_.reset();
    kernel_.reset();
    ctx_.reset();
    ready_ = false;
}

// A buffer that is already large enough is reused, so its size may exceed the request. Growing
// destroys the old buffer first, and its contents are lost.
bool VkGemm::ensureBuffer(VulkanBuffer& buf, uint64_t bytes) {
    if (!ready_ || bytes == 0) return false;
    if (buf.handle() && buf.size() >= bytes) return true;
    buf.destroy();
    return buf.create(*ctx_, size_t(bytes), true).ok();
}

// The buffer joins the list only after its upload succeeded, so a failed call uses up no index and
// earlier handles stay valid.
int VkGemm::addPersistent(const float* data, uint64_t bytes) {
    if (!ready_ || !data || bytes == 0) return -1;
    auto buf = std::make_unique<VulkanBuffer>();
    if (!buf->create(*ctx_, size_t(bytes), true).ok()) return -1;
    if (!buf->upload(data, size_t(bytes)).ok()) return -1;
    persistent_.push_back(std::move(buf));
    return int(persistent_.size() - 1);
}

namespace {

// Push block and group counts of one product; false when the shapes leave the kernel's range.
bool describe(uint64_t M, uint64_t N, uint64_t K, uint64_t aCols, uint64_t bCols, bool transA,
              bool transB, uint32_t push[8], uint32_t& gx, uint32_t& gy) {
    // M * N is the element count of C. Once it is known to be below 2^32, the callers' M * N * 4
    // cannot overflow 64 bits.
    uint64_t mn = 0;
    if (!mulElems(M, N, mn) || !fitsKernel(mn) || !fitsKernel(M) || !fitsKernel(N) ||
        !fitsKernel(K) || !fitsKernel(aCols) || !fitsKernel(bCols))
        return false;
    push[0] = uint32_t(M);
    push[1] = uint32_t(N);
    push[2] = uint32_t(K);
    push[3] = uint32_t(aCols);
    push[4] = uint32_t(bCols);
    // Bit 0 marks a transposed A and bit 1 a transposed B, so 2 means B alone.
    push[5] = (transA ? 1u : 0u) | (transB ? 2u : 0u);
    push[6] = 0;
    push[7] = 0;
    // Rounded up to groups of 8: M = 8 needs one group, M = 9 needs two.
    gx = uint32_t((M + 7) / 8);
    gy = uint32_t((N + 7) / 8);
    return true;
}

// Whether a persistent operand of `bytes` bytes, bCols wide, holds op(B) of K x N.
bool persistentHolds(uint64_t bytes, uint64_t bCols, bool transB, uint64_t K, uint64_t N) {
    // The stored row count is N with transB and K without. For K = 8, N = 64, bCols = 64 and no
    // transpose, 512 elements are needed, which is 2048 bytes. The byte size is divided by 4
    // rather than need multiplied, which avoids another overflow check.
    uint64_t need = 0;
    if (transB ? bCols < K : bCols < N) return false;
    if (!mulElems(transB ? N : K, bCols, need)) return false;
    return need <= bytes / 4 && fitsKernel(need);
}

}  // namespace

bool VkGemm::gemm(const GemmSpec& s) {
    if (!ready_ || !s.C || s.M == 0 || s.N == 0) return false;
    Product p{};
    if (!describe(s.M, s.N, s.K, s.aCols, s.bCols, s.transA, s.transB, p.push, p.groupsX,
                  p.groupsY))
        return false;
    p.C = s.C;
    p.cBytes = s.M * s.N * 4;
    p.empty = s.K == 0;
    // With K = 0 the operands are not looked at, so A and B may be null.
    if (!p.empty) {
        uint64_t aElems = 0, bElems = 0;
        if (!s.A || !s.B || !holds(s.aRows, s.aCols, s.transA, s.M, s.K) ||
            !holds(s.bRows, s.bCols, s.transB, s.K, s.N) || !mulElems(s.aRows, s.aCols, aElems) ||
            !fitsKernel(aElems) || !mulElems(s.bRows, s.bCols, bElems) || !fitsKernel(bElems))
            return false;
        // B shares one scratch buffer across calls, so each call uploads it again; gemmPersistentB
        // avoids that copy.
        if (!ensureBuffer(*bufB_, bElems * 4) || !bufB_->upload(s.B, size_t(bElems * 4)).ok())
            return false;
        p.A = s.A;
        p.aBytes = aElems * 4;
        p.B = bufB_.get();
    }
    return run(&p, 1);
}

bool VkGemm::gemmPersistentB(const GemmSpec& s, int index) {
    if (!ready_ || index < 0 || size_t(index) >= persistent_.size()) return false;
    if (!s.C || s.M == 0 || s.N == 0) return false;
    Product p{};
    if (!describe(s.M, s.N, s.K, s.aCols, s.bCols, s.transA, s.transB, p.push, p.groupsX,
                  p.groupsY))
        return false;
    p.C = s.C;
    p.cBytes = s.M * s.N * 4;
    p.empty = s.K == 0;
    if (!p.empty) {
        uint64_t aElems = 0;
        const VulkanBuffer& b = *persistent_[size_t(index)];
        if (!s.A || !holds(s.aRows, s.aCols, s.transA, s.M, s.K) ||
            !mulElems(s.aRows, s.aCols, aElems) || !fitsKernel(aElems) ||
            !persistentHolds(b.size(), s.bCols, s.transB, s.K, s.N))
            return false;
        p.A = s.A;
        p.aBytes = aElems * 4;
        p.B = &b;
    }
    return run(&p, 1);
}

// Each non-empty item takes a descriptor set, so the count has to stay below the pool's size. All
// items are checked before any runs, and one bad item refuses the whole batch.
bool VkGemm::gemmBatchPersistentB(const BatchItem* items, uint64_t count) {
    if (!ready_ || !items || count == 0 || count >= qor::vulkan::VulkanKernel::kPoolSets)
        return false;
    std::vector<Product> ps(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const BatchItem& it = items[i];
        Product& p = ps[size_t(i)];
        // The index must be valid even for an item with K = 0, which never reads B.
        if (it.bIndex < 0 || size_t(it.bIndex) >= persistent_.size()) return false;
        if (!it.C || it.M == 0 || it.N == 0) return false;
        if (!describe(it.M, it.N, it.K, it.aCols, it.bCols, false, it.transB, p.push, p.groupsX,
                      p.groupsY))
            return false;
        p.C = it.C;
        p.cBytes = it.M * it.N * 4;
        p.empty = it.K == 0;
        if (p.empty) continue;
        uint64_t aElems = 0;
        const VulkanBuffer& b = *persistent_[size_t(it.bIndex)];
        if (!it.A || !holds(it.aRows, it.aCols, false, it.M, it.K) ||
            !mulElems(it.aRows, it.aCols, aElems) || !fitsKernel(aElems) ||
            !persistentHolds(b.size(), it.bCols, it.transB, it.K, it.N))
            return false;
        p.A = it.A;
        p.aBytes = aElems * 4;
        p.B = &b;
    }
    return run(ps.data(), ps.size());
}

// Expects products its callers have already checked. Empty ones take no device work and are zeroed
// only after the rest has succeeded.
bool VkGemm::run(const Product* ps, size_t count) {
    while (bufA_.size() < count) bufA_.push_back(std::make_unique<VulkanBuffer>());
    while (bufC_.size() < count) bufC_.push_back(std::make_unique<VulkanBuffer>());
    qor::vulkan::VulkanContext& ctx = *ctx_;

    // Operands in, descriptor sets written and limits checked before anything is recorded.
    std::vector<VkDescriptorSet> sets(count, VK_NULL_HANDLE);
    bool anyWork = false;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        const Product& p = ps[i];
        if (p.empty) continue;
        anyWork = true;
        VulkanBuffer& a = *bufA_[i];
        VulkanBuffer& c = *bufC_[i];
        // Each A is copied from host memory before recording starts, so an item cannot use another
        // item's C from the same batch as its input.
        ok = ensureBuffer(a, p.aBytes) && a.upload(p.A, size_t(p.aBytes)).ok() &&
             ensureBuffer(c, p.cBytes) &&
             qor::vulkan::checkDispatch(ctx.info(), p.groupsX, p.groupsY, 1).ok();
        if (!ok) break;
        sets[i] = kernel_->allocSet();
        const VulkanBuffer* bind[3] = {&a, p.B, &c};
        ok = sets[i] && kernel_->bindBuffersTo(ctx, bind, 3, sets[i]).ok();
    }
    if (ok && anyWork) {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        ok = ctx.beginCommand(&cmd).ok();
        if (ok) {
            for (size_t i = 0; i < count && ok; ++i) {
                const Product& p = ps[i];
                if (p.empty) continue;
                // No barrier is needed between dispatches: each writes its own C buffer, and a B
                // shared by several items is only read.
                ok = kernel_->dispatchTo(cmd, sets[i], p.groupsX, p.groupsY, 1, p.push, kPushBytes)
                         .ok();
            }
            // The results are read by the host once the fence has signalled.
            VkMemoryBarrier mb{};
            mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
            // Submitted even after a refused dispatch, which releases the command buffer.
            const bool submitted = ctx.submitAndWait(cmd).ok();
            // The submit result is taken first and combined here; a direct && would skip the
            // submission after a refused dispatch.
            ok = ok && submitted;
            ++submissions_;
        }
    }
    // The sets go back on success and failure alike, after the wait, when the device no longer
    // uses them. Otherwise the pool would run dry over many calls.
    kernel_->resetSets();
    // Up to this point no caller's C has been written.
    if (!ok) return false;

    for (size_t i = 0; i < count; ++i) {
        const Product& p = ps[i];
        if (p.empty) {
            std::memset(p.C, 0, size_t(p.cBytes));
            continue;
        }
        void* mapped = nullptr;
        if (!bufC_[i]->map(&mapped).ok()) return false;
        // Copies only the bytes of this product, since the reused buffer may be larger.
        std::memcpy(p.C, mapped, size_t(p.cBytes));
        bufC_[i]->unmap();
    }
    return true;
}

}  // namespace tune_vulkan

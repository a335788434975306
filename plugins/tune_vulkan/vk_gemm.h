// Single-precision matrix multiply C = op(A) * op(B) on a Vulkan compute device. The right
// operands that never change (the frozen weights) are uploaded once as persistent operands;
// every product is synchronous: upload, record, submit, wait, read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qor::vulkan {
class VulkanContext;
class VulkanBuffer;
class VulkanKernel;
}  // namespace qor::vulkan

namespace tune_vulkan {

// One product; every count is in f32 elements. A is stored aRows x aCols (M x K, or K x M with
// transA), B bRows x bCols (K x N, or N x K with transB), C M x N; all row-major.
struct GemmSpec {
    const float* A = nullptr;
    uint64_t aRows = 0;
    uint64_t aCols = 0;
    bool transA = false;
    const float* B = nullptr;
    uint64_t bRows = 0;
    uint64_t bCols = 0;
    bool transB = false;
    float* C = nullptr;
    uint64_t M = 0;
    uint64_t N = 0;
    uint64_t K = 0;
};

class VkGemm {
  public:
    // One product of a batch against a persistent B; A is never transposed.
    struct BatchItem {
        const float* A = nullptr;
        uint64_t aRows = 0;
        uint64_t aCols = 0;
        bool transB = false;
        uint64_t bRows = 0;  // carried for the caller
        uint64_t bCols = 0;
        int32_t bIndex = -1;
        uint64_t M = 0;
        uint64_t N = 0;
        uint64_t K = 0;
        float* C = nullptr;
    };

    VkGemm();
    virtual ~VkGemm();
    VkGemm(const VkGemm&) = delete;
    VkGemm& operator=(const VkGemm&) = delete;

    // Opens the device (all ones: the Vulkan layer's automatic choice) and builds the kernel;
    // destroys whatever was there first.
    bool init(uint64_t deviceIndex);
    void destroy();
    bool ready() const { return ready_; }
    const char* deviceName() const { return deviceName_; }

    // A persistent right operand of `bytes` bytes; its handle (0, 1, ...) or -1.
    int addPersistent(const float* data, uint64_t bytes);
    size_t persistentCount() const { return persistent_.size(); }

    // A product with K = 0 fills C with zeros; M = 0 or N = 0, or operands that do not hold the
    // shapes, fail without touching the device.
    bool gemm(const GemmSpec& spec);
    virtual bool gemmPersistentB(const GemmSpec& spec, int index);
    // All items in one submission; a failure copies no result.
    virtual bool gemmBatchPersistentB(const BatchItem* items, uint64_t count);

    // Grows `buf` to at least `bytes` (never shrinks); 0 bytes fails.
    bool ensureBuffer(qor::vulkan::VulkanBuffer& buf, uint64_t bytes);

    // Device submissions since init.
    uint64_t submissions() const { return submissions_; }

  private:
    struct Product;
    bool run(const Product* products, size_t count);

    std::unique_ptr<qor::vulkan::VulkanContext> ctx_;
    std::unique_ptr<qor::vulkan::VulkanKernel> kernel_;
    std::unique_ptr<qor::vulkan::VulkanBuffer> bufB_;
    // Left operand and result buffers, one pair per product of a submission; they grow to the
    // largest request and are kept for the whole job.
    std::vector<std::unique_ptr<qor::vulkan::VulkanBuffer>> bufA_, bufC_;
    std::vector<std::unique_ptr<qor::vulkan::VulkanBuffer>> persistent_;
    char deviceName_[128] = {};
    bool ready_ = false;
    uint64_t submissions_ = 0;
};

}  // namespace tune_vulkan

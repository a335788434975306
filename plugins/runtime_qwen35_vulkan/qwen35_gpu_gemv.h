// The GPU matrix-vector path of the Qwen3.5 Vulkan runtime: y = W x for Q4_K, Q5_K and Q6_K
// weights that the GPU model loader holds, behind the model's hook, and the per-layer device
// plan that says which layers may use the GPU.
//
// Each call uploads the input vectors, records one dispatch per row range of every product
// (a product larger than the device's workgroup count or storage range is split), submits once
// and reads the outputs back. Several products of one step share that one submission. Not safe
// for concurrent use: one set of vector buffers and the context's single queue serve all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/container/qel_loader.h"
#include "qor/vulkan/gpu_model_loader.h"
#include "qor/vulkan/row_product.h"
#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_kernel.h"

namespace qwen35gpu {

// Rows and bytes per row of a resident K-quantised weight taken as a product of `k`-element
// rows; false when the tensor cannot be computed here: another type, fewer than 2 dimensions,
// another row length, a row length that is no whole number of super-blocks, no quantisation
// record (or one whose block size is not the type's), or a size that is no whole number of
// rows.
bool rowGeometry(const qor::GPUTensorView& t, size_t k, uint64_t& rows, uint64_t& rowBytes);

class GpuGemv {
  public:
    static constexpr size_t kMaxBatch = 8;

    GpuGemv() = default;
    ~GpuGemv() { destroy(); }
    GpuGemv(const GpuGemv&) = delete;
    GpuGemv& operator=(const GpuGemv&) = delete;

    // The three kernels on the loader's context; false when one cannot be created.
    bool init(qor::GPUModelLoader& gpu);
    bool good() const { return ok_; }

    // y = W x for the resident tensor `name` with k-float x; false (y untouched) when the
    // tensor cannot be taken or the device fails.
    bool gemvByName(const std::string& name, const float* x, size_t k, float* y);
    // Up to kMaxBatch products in one submission; done[i] says whether y[i] was written. The
    // number written.
    size_t gemvMany(size_t n, const std::string* const* names, const float* const* x,
                    const size_t* k, float* const* y, bool* done);

    // Layer plan: comma-separated tokens, letter 'g' or 'c', device number, ':' and a count or
    // "all" (see the runtime's documentation); messages go to standard error. False when the
    // plan is refused (no layers), in which case every tensor may use the GPU.
    bool setPlan(size_t nLayers, const std::string& plan);
    bool planAllows(const std::string& tensorName) const;
    const std::vector<char>& layerDevices() const { return layerDev_; }
    bool anyGpu() const { return anyGpu_; }

    // Products computed and submissions made since init.
    uint64_t products() const { return products_; }
    uint64_t submissions() const { return submissions_; }

    void destroy();

  private:
    struct Job {
        const qor::GPUTensorView* w;
        uint64_t rows, k, rowBytes;
        const float* x;
        float* y;
        size_t xSlot;  // slot whose x buffer holds this job's input
    };
    struct Slot {
        qor::vulkan::VulkanBuffer bx, by;
    };
    bool runJobs(Job* jobs, size_t n);
    qor::vulkan::VulkanKernel* kernelFor(qor::DType t);

    qor::GPUModelLoader* gpu_ = nullptr;
    qor::vulkan::VulkanKernel kQ4_, kQ6_, kQ5_;
    Slot slots_[kMaxBatch];
    bool ok_ = false;
    bool planSet_ = false;
    bool anyGpu_ = true;
    std::vector<char> layerDev_;
    std::vector<qor::vulkan::RowChunk> chunks_;  // scratch of the limit check
    uint64_t products_ = 0, submissions_ = 0;
};

// The model's hooks (ctx is the GpuGemv): refuse tensors the plan keeps on the CPU, then take
// the product by name. The batch form writes done[i] for each of its n products.
bool gemvAdapter(void* ctx, const qor::TensorView* w, const float* x, float* acc);
size_t gemvManyAdapter(void* ctx, size_t n, const qor::TensorView* const* w, const float* const* x,
                       float* const* acc, bool* done);

}  // namespace qwen35gpu

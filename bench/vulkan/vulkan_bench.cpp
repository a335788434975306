// y = W x for a 4096 x 4096 K-quantised matrix on the Vulkan device, as the GPU path runs it:
// the weights resident in device memory, and per product one upload of x into a host-visible
// buffer, one dispatch, a wait and the read-back of y. Pin the device with VK_ICD_FILENAMES.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "qor/kernels/quant/quant_k.h"
#include "qor/vulkan/row_product.h"
#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_kernel.h"
#include "qor/vulkan/vulkan_shaders.h"

namespace {

using namespace qor::vulkan;

// Times one quantised matrix-vector product per iteration for each registered shader. Building the
// random matrix, packing it, creating the kernel and uploading the weights happen once per run,
// before the timed loop, so only the per-product work is measured. A failed step ends the run
// through SkipWithError. kCols has to stay a multiple of 256, because the row size is computed in
// whole 256-weight blocks.
constexpr size_t kRows = 4096, kCols = 4096;

// q6 selects the packing and the row size, so it must agree with the format that the shader named
// by id reads.
void product(benchmark::State& state, ShaderId id, bool q6) {
    VulkanContext ctx;
    qor::Status st = ctx.init(VulkanContext::kAutoDevice);
    if (!st.ok()) {
        state.SkipWithError(st.message());
        return;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> w(kRows * kCols), x(kCols), y(kRows);
    for (float& v : w) v = dist(rng);
    for (float& v : x) v = dist(rng);
    // 256 weights take 210 or 144 bytes; with 16 blocks per row that gives 3360 or 2304 bytes.
    const size_t rowBytes = (q6 ? 210 : 144) * (kCols / 256);
    std::vector<uint8_t> bytes(kRows * rowBytes);
    if (q6)
        qor::quant::quantQ6K(w.data(), bytes.data(), w.size());
    else
        qor::quant::quantQ4K(w.data(), bytes.data(), w.size());

    VulkanKernel kernel;
    VulkanBuffer bw, bx, by;
    const EmbeddedShader& s = embeddedShader(id);
    st = kernel.create(ctx, s.code, s.wordCount, 3, 16);
    // Each step runs only if the earlier ones succeeded, so st keeps the first failure.
    if (st.ok()) st = bw.create(ctx, bytes.size(), false);
    if (st.ok()) st = bw.upload(bytes.data(), bytes.size());
    if (st.ok()) st = bx.create(ctx, 4 * kCols, true);
    if (st.ok()) st = by.create(ctx, 4 * kRows, true);
    if (!st.ok()) {
        state.SkipWithError(st.message());
        return;
    }
    for (auto _ : state) {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        st = bx.upload(x.data(), 4 * kCols);
        if (st.ok()) st = ctx.beginCommand(&cmd);
        if (st.ok()) st = recordRowProduct(ctx, cmd, kernel, bx, bw, by, kRows, kCols, rowBytes);
        if (st.ok()) st = ctx.submitAndWait(cmd);
        // Runs after the wait, and also when an earlier step failed.
        kernel.resetSets();
        if (st.ok()) st = by.download(y.data(), 4 * kRows);
        if (!st.ok()) {
            state.SkipWithError(st.message());
            break;
        }
        benchmark::DoNotOptimize(y.data());
    }
    // Counts only the packed weights: 4096 * 2304 = 9437184 bytes per product for Q4K.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.SetLabel(ctx.info().deviceName);
}

// Real time is used because CPU time would leave out time spent blocked on the device.
BENCHMARK_CAPTURE(product, Q4KGemvLlama_4096x4096, ShaderId::Q4KGemvLlama, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(product, Q4KGemvLlamaSg_4096x4096, ShaderId::Q4KGemvLlamaSg, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(product, Q6KGemvLlama_4096x4096, ShaderId::Q6KGemvLlama, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

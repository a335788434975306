// The Qwen3.5 Vulkan runtime plug-in: the session of the CPU runtime whose K-quantised products,
// the output head included, run on a Vulkan GPU. Its tables, probe and create (GPU bring-up with
// the fall-back to the CPU); the other entry points are those every runtime shares
// (runtime_common/entry_points.h). A handle holds one Qwen3.5 session.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../runtime_common/entry_points.h"
#include "../runtime_common/qwen35_handle.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/ops.h"
#include "qor/qwen35/qwen35_session.h"
#include "qor/vulkan/gpu_model_loader.h"
#include "qor/vulkan/vulkan_context.h"
#include "qwen35_gpu_gemv.h"

namespace {

using qwen35::Qwen35Session;
using qwen35::edge::Qwen35Handle;
// Options from the cache type on carry the sampling fields this runtime reads.
using Entries = qel_edge::Entries<qwen35::edge::Qwen35Edge<40>>;

constexpr const char* kBackend = "vulkan";
constexpr const char* kRuntimeId = "qwen35-vulkan";

// The device-resident weights and the products on them: the products go before the device
// they run on.
struct VulkanGpu : qwen35::GpuAdapter {
    std::unique_ptr<qor::GPUModelLoader> gpu;
    std::unique_ptr<qwen35gpu::GpuGemv> gv;
    ~VulkanGpu() override {
        if (gv) gv->destroy();
        gv.reset();
        if (gpu) gpu->release();
        gpu.reset();
    }
};

int qwen35Probe(const char* path, QELRuntimeProbe* out) {
    qor::QELLoader loader;
    const qor::ArchRow* row = qwen35::edge::probedRow(path, out, kBackend, loader);
    if (!row) return QEL_OK;
    // Without a usable device this runtime gives way to the CPU twin, and a software device
    // (a CPU-type one such as llvmpipe, far slower than the CPU runtime) bids below it unless
    // QEL_VULKAN_SOFTWARE=1 asks for it; qel run --gpu picks among the GPU runtimes only.
    qor::vulkan::VulkanContext ctx;
    const bool device = ctx.init(qor::vulkan::VulkanContext::kAutoDevice).ok();
    const bool software = device && ctx.info().deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    ctx.destroy();
    const char* asked = std::getenv("QEL_VULKAN_SOFTWARE");
    const bool wanted = asked && std::strcmp(asked, "1") == 0;
    if (device && out) {
        out->confidence = software && !wanted ? 40 : 95;
        out->architecture = row->name;
        out->backend = kBackend;
        out->reason = !software ? "qwen35 hybrid on Vulkan: GPU gemv + head, CPU decoder"
                      : wanted  ? "qwen35 hybrid on a software Vulkan device (asked for)"
                                : "qwen35 hybrid on a software Vulkan device, slower than the "
                                  "CPU runtime (--gpu or QEL_VULKAN_SOFTWARE=1 chooses it)";
    }
    return QEL_OK;
}

// Every tensor goes to the device; the hook is installed only when the upload and the kernels
// succeeded. Otherwise the session runs on the CPU, and one line says why.
void bringUpGpu(Qwen35Session& s, const qel_edge::CreateHint& h) {
    auto v = std::make_unique<VulkanGpu>();
    v->gpu = std::make_unique<qor::GPUModelLoader>();
    v->gv = std::make_unique<qwen35gpu::GpuGemv>();
    qor::Status st = v->gpu->init(qor::vulkan::VulkanContext::kAutoDevice);
    if (st.ok()) st = v->gpu->loadWeightsToGPU(*s.loader);
    if (st.ok() && !v->gv->init(*v->gpu))
        st = qor::Status::unsupported("the GPU kernels could not be created");
    if (!st.ok()) {
        v.reset();
        std::fprintf(stderr, "[qwen35-vulkan] GPU path unavailable - running CPU-only: %s\n",
                     st.message());
        return;
    }
    if (!h.plan.empty()) v->gv->setPlan(s.model.nLayers, h.plan);
    s.model.gpuCtx = v->gv.get();
    s.model.gpuGemvRow = qwen35gpu::gemvAdapter;
    s.model.gpuGemvMany = qwen35gpu::gemvManyAdapter;
    s.gpu = std::move(v);
}

int qwen35Create(const char* path, const char* hint, QELRuntimeHandle** out, char* err,
                 size_t errSize) {
    return qel_edge::create<Qwen35Handle>(
        path, hint, out, err, errSize,
        [](Qwen35Handle& h, const char* p, const qel_edge::CreateHint& ch, std::string& why) {
            h.s.runtimeId = kRuntimeId;
            if (!qwen35::edge::open(h, p, ch, why)) return false;
            bringUpGpu(h.s, ch);
            return true;
        });
}

const QELPluginDescriptor kDescriptor = {
    1,
    1,
    "runtime-qwen35-vulkan",
    "Qwen3.5 hybrid (GDN+attn) runtime: GPU gemv+head via Vulkan",
    nullptr,
    0};

const QELRuntimeDescriptor kRuntime = Entries::runtimeV1<qwen35Probe, qwen35Create>(
    "qwen35-vulkan", "Qwen3.5 hybrid runtime, GPU gemv+head on Vulkan (mixed-v1)",
    QEL_RT_VULKAN | QEL_RT_QUANT | QEL_RT_KV_CACHE);
const QELRuntimeDescriptorV2 kRuntimeV2 = Entries::runtimeV2<qwen35Probe, qwen35Create>(
    "qwen35-vulkan", "Qwen3.5 hybrid runtime, GPU gemv+head on Vulkan (mixed-v1)");
const QELRuntimeDescriptorV2S kRuntimeV2S = Entries::runtimeV2S("qwen35-vulkan");

}  // namespace

QEL_RUNTIME_PLUGIN_EXPORTS(kDescriptor, kRuntime, kRuntimeV2, kRuntimeV2S)

// The handle of the Qwen3.5 runtime plug-ins (CPU and Vulkan): one Qwen3.5 session
// (qor/qwen35/qwen35_session.h) and what differs between the two runtimes' edges.
#pragma once

#include <string>

#include "create_hint.h"
#include "entry_points.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/ops.h"
#include "qor/qwen35/qwen35_session.h"

namespace qwen35::edge {

// `kMinOptions`: options of at least this size carry the sampling fields the runtime reads
// (the context, cache-type, token-limit and system-prompt fields need the whole structure).
template <uint32_t kMinOptions>
struct Qwen35Edge {
    static constexpr const char* kReportPrefix = "qwen35: ";
    static constexpr uint32_t kMinOptionsSize = kMinOptions;
    static qor::session::Options plainGenerate() { return {}; }
};

struct Qwen35Handle : QELRuntimeHandle {
    Qwen35Session s;
    void afterReset() override { s.lastStepMs = 0.0; }
    // The products go before the device they run on; the model's views point into the
    // loader's mapping, so the model goes before the loader.
    ~Qwen35Handle() override {
        s.session.reset();
        s.family.reset();
        s.model.gpuCtx = nullptr;
        s.gpu.reset();
        s.model = Model();
        s.tok.reset();
        s.mapped.release();
        s.loader.reset();
    }
};

// The Qwen3.5 row of the architecture table for a container this runtime would run (opened
// in `loader`), after probeStart; null for any other file.
inline const qor::ArchRow* probedRow(const char* path, QELRuntimeProbe* out, const char* backend,
                                     qor::QELLoader& loader) {
    if (!qel_edge::probeStart(path, out, backend) || !loader.open(path).ok()) return nullptr;
    const qor::ArchRow* row = qor::archOf(loader);
    return row && row->runtime == qor::ArchRuntime::Qwen35 ? row : nullptr;
}

// Opens the session of `h` on the model at `path` with the threads the hint asks for; false
// with the message in `why`.
inline bool open(Qwen35Handle& h, const char* path, const qel_edge::CreateHint& hint,
                 std::string& why) {
    if (!qor::ops::cpuSupportsKernels(&why)) {
        why = "qwen35: " + why;
        return false;
    }
    setModelDimensions(h.s.model);
    h.s.model.threads = qel_edge::threadsOf(hint);
    h.s.modelPath = path ? path : "";
    if (!openSession(h.s, h.s.modelPath.c_str(), why, qel_edge::notice)) return false;
    h.session = h.s.session.get();
    return true;
}

}  // namespace qwen35::edge

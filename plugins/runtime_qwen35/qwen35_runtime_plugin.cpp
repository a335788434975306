// The Qwen3.5 CPU runtime plug-in: its tables, probe and create; a handle holds one
// session (qor/qwen35/qwen35_session.h) that every entry point continues.
#include <cstring>
#include <string>

#include "../runtime_common/entry_points.h"
#include "../runtime_common/qwen35_handle.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/ops.h"
#include "qor/qwen35/qwen35_session.h"

namespace {

using Entries = qel_edge::Entries<qwen35::edge::Qwen35Edge<sizeof(QELSessionOptions)>>;
using qwen35::edge::Qwen35Handle;

int qwen35Probe(const char* path, QELRuntimeProbe* out) {
    qor::QELLoader loader;
    const qor::ArchRow* row = qwen35::edge::probedRow(path, out, "cpu", loader);
    if (row && out) {
        out->confidence = 92;
        out->architecture = row->name;
        out->backend = "cpu";
        out->reason = "qwen35 hybrid (GDN+attn) architecture metadata";
    }
    return QEL_OK;
}

// Of the create hint the context length, the cache type and the thread count are read: this
// runtime has one back end.
int qwen35Create(const char* path, const char* hint, QELRuntimeHandle** out, char* err,
                 size_t errSize) {
    return qel_edge::create<Qwen35Handle>(path, hint, out, err, errSize, qwen35::edge::open);
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "runtime-qwen35", "Real Qwen3.5 hybrid (GDN+full attn) CPU runtime", nullptr, 0};

const QELRuntimeDescriptor kRuntime = Entries::runtimeV1<qwen35Probe, qwen35Create>(
    "qwen35-cpu", "Qwen3.5 hybrid CPU runtime (real)",
    QEL_RT_CPU | QEL_RT_BF16 | QEL_RT_QUANT | QEL_RT_KV_CACHE);
const QELRuntimeDescriptorV2 kRuntimeV2 = Entries::runtimeV2<qwen35Probe, qwen35Create>(
    "qwen35-cpu", "Qwen3.5 hybrid CPU runtime (real, v2 chat)");
const QELRuntimeDescriptorV2S kRuntimeV2S = Entries::runtimeV2S("qwen35-cpu");

}  // namespace

QEL_RUNTIME_PLUGIN_EXPORTS(kDescriptor, kRuntime, kRuntimeV2, kRuntimeV2S)

// The Qwen3.5 CPU runtime plug-in: its tables, probe, create and destroy, and the entry points
// over the session (qwen35_session.h). A handle is the address of a Qwen35Session.
#include <cstring>
#include <string>

#include "../runtime_common/qwen35_entry_points.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/ops.h"
#include "qor/qwen35/qwen35_session.h"

namespace {

using qwen35::Qwen35Session;
using qwen35::entry::sessionOf;
using qwen35::entry::writeError;

int qwen35Probe(const char* path, QELRuntimeProbe* out) {
    if (out) {
        out->confidence = 0;
        out->architecture = "";
        out->backend = "cpu";
        out->reason = "";
    }
    const size_t n = path ? std::strlen(path) : 0;
    if (n < 4 || std::strcmp(path + n - 4, ".qel") != 0) return QEL_OK;
    qor::QELLoader loader;
    if (!loader.open(path).ok()) return QEL_OK;
    const qor::ArchRow* row = qor::archOf(loader);
    if (row && row->runtime == qor::ArchRuntime::Qwen35 && out) {
        out->confidence = 92;
        out->architecture = row->name;
        out->backend = "cpu";
        out->reason = "qwen35 hybrid (GDN+attn) architecture metadata";
    }
    return QEL_OK;
}

void qwen35Destroy(QELRuntimeHandle* h) {
    // The model's views point into the loader's mapping: the model goes before the loader.
    if (Qwen35Session* s = sessionOf(h)) {
        s->session.reset();
        s->family.reset();
        s->model = qwen35::Model();
        s->tok.reset();
        s->mapped.release();
        s->loader.reset();
        delete s;
    }
}

// Of the create hint the context length and the cache type are read: this runtime has one back
// end.
int qwen35Create(const char* path, const char* hint, QELRuntimeHandle** out, char* err,
                 size_t errsz) {
    if (!out) return QEL_INVALID_ARGUMENT;
    *out = nullptr;
    std::string why;
    if (!qor::ops::cpuSupportsKernels(&why)) {
        writeError(err, errsz, "qwen35: " + why);
        return QEL_ERROR;
    }
    auto* s = new Qwen35Session;
    qwen35::setModelDimensions(s->model);
    s->modelPath = path ? path : "";
    if (!qwen35::openSession(*s, s->modelPath.c_str(), why, qwen35::entry::notice)) {
        writeError(err, errsz, why);
        qwen35Destroy(reinterpret_cast<QELRuntimeHandle*>(s));
        return QEL_ERROR;
    }
    qwen35::entry::applyContext(*s, qwen35::entry::hintContext(hint));
    qor::session::Options kv;
    kv.cacheType = qwen35::entry::hintCacheType(hint);
    s->session->configure(kv);
    *out = reinterpret_cast<QELRuntimeHandle*>(s);
    return QEL_OK;
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "runtime-qwen35", "Real Qwen3.5 hybrid (GDN+full attn) CPU runtime", nullptr, 0};

const QELRuntimeDescriptor kRuntime = {1,
                                       "qwen35-cpu",
                                       "Qwen3.5 hybrid CPU runtime (real)",
                                       QEL_RT_CPU | QEL_RT_BF16 | QEL_RT_QUANT | QEL_RT_KV_CACHE,
                                       qwen35::entry::guarded<qwen35Probe>,
                                       qwen35::entry::guarded<qwen35Create>,
                                       qwen35::entry::guarded<qwen35Destroy>,
                                       qwen35::entry::guarded<qwen35::entry::generate>};

const QELRuntimeDescriptorV2 kRuntimeV2 = qwen35::entry::runtimeV2(
    "qwen35-cpu", "Qwen3.5 hybrid CPU runtime (real, v2 chat)", qwen35::entry::guarded<qwen35Probe>,
    qwen35::entry::guarded<qwen35Create>, qwen35::entry::guarded<qwen35Destroy>);
const QELRuntimeDescriptorV2S kRuntimeV2S = qwen35::entry::runtimeV2S("qwen35-cpu");

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* host) {
    qwen35::entry::host() = host && host->abi_version == 1 ? host : nullptr;
    return &kDescriptor;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntime;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntimeV2;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2S* qel_plugin_runtimes_v2s(uint32_t* count) {
    if (count) *count = 1;
    return &kRuntimeV2S;
}

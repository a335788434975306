// Opening a session, its settings, reset and statistics.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qor/kernels/rope_scaling.h"
#include "qwen35_session.h"

namespace qwen35 {

bool openSession(Qwen35Session& s, const char* path, std::string& why) {
    s.loader = std::make_unique<qor::QELLoader>();
    if (!path || !s.loader->open(path).ok()) {
        why = "qel open failed";
        return false;
    }
    std::string arch;
    s.loader->getMetaStr("general.architecture", arch);
    if (arch == kArchQwen35Moe) {
        why = "qwen35moe not supported yet";
        return false;
    }
    if (arch != kArchQwen35) {
        why = "not a qwen35-architecture model";
        return false;
    }
    // This model's rotary embedding is the plain one: a scaled one must not run as it.
    qor::ops::RopeScalingParams rope;
    if (!qor::ops::readRopeScaling(*s.loader, rope, &why)) return false;
    if (rope.kind != qor::ops::RopeScalingParams::Kind::None) {
        why = std::string("qwen35: rotary scaling \"") + qor::ops::ropeKindName(rope.kind) +
              "\" is not supported";
        return false;
    }
    s.tok = std::make_unique<qor::Tokenizer>();
    if (!s.tok->load(s.loader->tokenizer(), qor::readTokenizerModel(*s.loader)).ok()) {
        why = "tokenizer load failed";
        return false;
    }
    if (!initLayers(*s.loader, s.model, kKvCap, &why) ||
        !bindModel(*s.loader, s.model, kKvCap, &why))
        return false;
    // Checkpoints pad the embedding, so it may have more rows than the tokenizer has tokens;
    // never fewer, or some token would have no embedding.
    const size_t tokens = s.tok->data().tokens.size();
    if (tokens > s.model.nVocab) {
        why = "qwen35 model bind failed: the tokenizer has " + std::to_string(tokens) +
              " tokens but token_embd.weight has " + std::to_string(s.model.nVocab) + " rows";
        return false;
    }
    s.x.assign(s.model.nEmb, 0.0f);
    s.hid.assign(s.model.nEmb, 0.0f);
    s.logits.assign(s.model.nVocab, 0.0f);
    s.modelReady = true;
    return true;
}

void clearState(Qwen35Session& s) {
    resetModel(s.model);
    s.pos = 0;
    s.genTokens = 0;
    s.genMs = 0.0;
    s.chatStarted = false;
    s.replyOpen = false;
    s.pendingTok = -1;
}

namespace {

// The sampling members of the options, as configure takes them: only values that mean a
// setting (a temperature of at least 0, positive cuts); a non-zero seed reseeds the generator.
void applySampling(Qwen35Session& s, const QELSessionOptions& o) {
    if (o.temperature >= 0.0f) s.temperature = o.temperature;
    if (o.top_k > 0) s.topK = o.top_k;
    if (o.top_p > 0.0f) s.topP = o.top_p;
    if (o.seed != 0) s.rng.seed(uint32_t(o.seed));
}

}  // namespace

void warnKvType(Qwen35Session& s) {
    if (s.kvWarned) return;
    s.kvWarned = true;
    std::fprintf(stderr,
                 "[qwen35-vulkan] kv cache quantization (%s) not supported - kv stays f32; option "
                 "ignored\n",
                 s.kvType == 1 ? "q8_0" : "q4_0");
}

int sessionConfigure(Qwen35Session* s, const QELSessionOptions* o) {
    if (!s || !o || o->struct_size < kSamplingOptionsSize) return QEL_INVALID_ARGUMENT;
    applySampling(*s, *o);
    if constexpr (kVulkanRuntime) {
        if (o->struct_size < sizeof(QELSessionOptions)) return QEL_OK;
        if (o->ctx_len) s->ctxCap = std::min<size_t>({o->ctx_len, s->model.kvCap, kKvCap});
        if (o->kv_cache_type > 0 && o->kv_cache_type != s->kvType) {
            s->kvType = o->kv_cache_type;
            warnKvType(*s);
        }
        if (o->system_prompt && *o->system_prompt) {
            if (!s->chatStarted)
                s->sysText = o->system_prompt;
            else
                std::fputs(
                    "[qwen35-vulkan] system prompt applies to a fresh conversation; use "
                    "/clear or a new session\n",
                    stderr);
        }
    }
    return QEL_OK;
}

int sessionReset(Qwen35Session* s) {
    if (!s) return QEL_INVALID_ARGUMENT;
    if (s->modelReady) clearState(*s);
    s->pos = 0;
    s->genTokens = 0;
    s->genMs = 0.0;
    s->lastStepMs = 0.0;
    s->chatStarted = false;
    return QEL_OK;
}

int sessionStats(Qwen35Session* s, QELRuntimeStats* out) {
    if (!s || !out) return QEL_INVALID_ARGUMENT;
    out->struct_size = sizeof(QELRuntimeStats);
    out->tokens = s->pos;
    out->generation_ms = s->genMs;
    out->last_step_ms = s->lastStepMs;
    return QEL_OK;
}

int sessionGenerateEx(Qwen35Session* s, const char* prompt, const QELSessionOptions* o, char* out,
                      size_t outsz) {
    if (!s || !s->modelReady || !out || !outsz) return QEL_INVALID_ARGUMENT;
    // The options' sampling settings hold for this call only; a reseed stays.
    const float temperature = s->temperature, topP = s->topP;
    const int32_t topK = s->topK;
    if (o && o->struct_size >= kSamplingOptionsSize) applySampling(*s, *o);
    const int rc = sessionGenerate(s, prompt, out, outsz, kMaxNew);
    s->temperature = temperature;
    s->topK = topK;
    s->topP = topP;
    return rc;
}

}  // namespace qwen35

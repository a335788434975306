// Opening a session, the model state and the model as the generation layer sees it.
#include <algorithm>
#include <cstdio>

#include "qor/kernels/rope_scaling.h"
#include "qor/qwen35/qwen35_session.h"

namespace qwen35 {

bool openSession(Qwen35Session& s, const char* path, std::string& why,
                 qor::session::NoticeSink notice) {
    s.loader = std::make_unique<qor::QELLoader>();
    if (!path || !s.loader->open(path).ok()) {
        why = "qel open failed";
        return false;
    }
    s.mapped.watch(s.loader->mapping(), s.loader->mappingSize(), path);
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
    if (qor::Status t = s.tok->load(s.loader->tokenizer(), qor::readTokenizerModel(*s.loader));
        !t.ok()) {
        why = std::string("tokenizer load failed: ") + t.message();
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
    std::vector<float> bias;
    if (qor::Status st = qor::session::readOutputBias(*s.loader, s.model.nVocab, bias); !st.ok()) {
        why = std::string(s.runtimeId) + ": " + st.message();
        return false;
    }
    s.family = std::make_unique<Qwen35Family>(s);
    if (!notice)
        notice = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    s.notice = notice;
    s.session = std::make_unique<qor::session::Session>(*s.family, *s.tok, traits(s.runtimeId),
                                                        std::move(notice));
    s.session->setOutputBias(std::move(bias));
    return true;
}

qor::session::Traits traits(const char* runtimeId) {
    qor::session::Traits t;
    t.runtime = runtimeId;
    t.draw = qor::session::Draw::TopKTopP;
    // The token that ends an answer is not fed: the next turn closes the answer as its format
    // shows it.
    t.feedsEveryToken = false;
    t.temperature = 0.0f;
    t.topK = 0;
    t.topP = 0.0f;
    t.maxTokens = int32_t(kMaxNew);
    t.benchTokens = 64;
    t.benchWarmup = 8;
    return t;
}

qor::Status Qwen35Family::prefill(const std::vector<int32_t>& ids) {
    if (qwen35::prefill(s_, std::vector<int>(ids.begin(), ids.end())))
        return qor::Status::success();
    return qor::Status::invalidFormat("qwen35: the input could not be fed");
}

qor::Status Qwen35Family::step(int32_t token) {
    if (s_.pos < s_.ctxCap && decodeStep(s_, token)) return qor::Status::success();
    return qor::Status::invalidFormat("qwen35: a decode step failed");
}

const float* Qwen35Family::logits() const {
    return s_.logits.data();
}

size_t Qwen35Family::vocab() const {
    return s_.model.nVocab;
}

size_t Qwen35Family::length() const {
    return s_.pos;
}

size_t Qwen35Family::context() const {
    return s_.ctxCap;
}

void Qwen35Family::reset() {
    clearState(s_);
}

double Qwen35Family::lastStepMs() const {
    return s_.lastStepMs;
}

void Qwen35Family::limitContext(uint64_t asked) {
    if (!asked || asked == s_.ctxCap) return;
    const size_t cap = std::min(s_.model.kvCap ? s_.model.kvCap : kKvCap, kKvCap);
    if (asked > cap && s_.notice)
        s_.notice(std::string(s_.runtimeId) + ": -c " + std::to_string(asked) +
                  " is more than this runtime's cache of " + std::to_string(cap) +
                  " tokens; the context is " + std::to_string(cap) + " tokens");
    s_.ctxCap = std::min<uint64_t>(asked, cap);
}

void clearState(Qwen35Session& s) {
    resetModel(s.model);
    s.pos = 0;
    s.genMs = 0.0;
}

}  // namespace qwen35

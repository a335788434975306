// Opening a Llama-family session and the family as the generation layer sees it.
#include "qor/llama/llama_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qor {

namespace {

// Without a context length from the user, a model's own (131,072 tokens for current Llama
// models) is capped here: its cache alone would take tens of GiB.
constexpr uint64_t kDefaultContext = 8192;

// Why a container did not open: the path, the reader's message and, where the file itself
// is the problem, the system's word for it.
std::string openFailure(const char* path, const Status& st) {
    std::string msg = std::string("qel open failed: ") + path + ": " + st.message();
    struct stat fs;
    if (stat(path, &fs) != 0)
        msg += std::string(" (") + std::strerror(errno) + ")";
    else if (S_ISDIR(fs.st_mode))
        msg += " (a directory)";
    else if (fs.st_size == 0)
        msg += " (the file is empty)";
    return msg;
}

}  // namespace

Status LlamaFamily::prefill(const std::vector<int32_t>& ids) {
    return rt_.prefill(std::vector<int>(ids.begin(), ids.end()));
}

Status LlamaFamily::formatTurn(const std::string& user, const std::string& system, bool first,
                               std::string& text, int32_t& stop) const {
    if (first && !noticed_) {
        noticed_ = true;
        if (const std::string n = rt_.turnNotice(tok_); !n.empty() && notice_) notice_(n);
    }
    rt_.setSystemPrompt(first ? system : std::string());
    int s = -1;
    Status st = rt_.formatTurn(tok_, user, first, text, s);
    stop = s;
    return st;
}

session::Traits llamaTraits() {
    session::Traits t;
    t.runtime = kLlamaRuntimeId;
    t.draw = session::Draw::Penalised;
    t.feedsEveryToken = true;
    t.temperature = 0.8f;
    t.topK = 40;
    t.topP = 0.95f;
    t.maxTokens = 256;
    t.benchTokens = 100;
    t.benchWarmup = 10;
    return t;
}

LlamaSession::~LlamaSession() {
    session.reset();
    family.reset();
    tokenizer.reset();
    runtime.reset();
    mapped.release();
    loader.reset();
}

bool openLlamaSession(LlamaSession& s, const char* path, const LlamaOpenOptions& o,
                      const session::NoticeSink& notice, std::string& why) {
    s.loader = std::make_unique<QELLoader>();
    if (!path) {
        why = "qel open failed";
        return false;
    }
    if (Status opened = s.loader->open(path); !opened.ok()) {
        why = openFailure(path, opened);
        return false;
    }
    s.mapped.watch(s.loader->mapping(), s.loader->mappingSize(), path);
    // A context the user asked for must fit; the default one shrinks to what fits, leaving
    // half of the free memory to everything else.
    auto rt = std::make_unique<LlamaRuntime>();
    rt->setThreads(o.threads);
    KvBudget budget;
    budget.shrink = o.ctx == 0;
    budget.bytes = o.ctx ? o.memoryRoom / 10 * 9 : o.memoryRoom / 2;
    const Status st = rt->loadCtx(*s.loader, o.ctx ? 0 : kDefaultContext, o.ctx, &budget);
    if (!st.ok()) {
        // A tensor type without a kernel is no sign of another family.
        why = std::string(budget.exceeded || st.code() == StatusCode::Unsupported
                              ? "llama runtime load failed: "
                              : "llama runtime load failed (not a llama-family model?): ") +
              st.message();
        return false;
    }
    const uint64_t ctx = rt->config().ctx, model = rt->modelContext();
    if (!o.ctx && ctx < model && notice)
        notice(std::string(kLlamaRuntimeId) + ": context limited to " + std::to_string(ctx) +
               " tokens" + (ctx < kDefaultContext ? " by the memory available" : "") +
               " (the model allows " + std::to_string(model) + "); -c N chooses another length");
    s.runtime = std::move(rt);
    s.tokenizer = std::make_unique<Tokenizer>();
    if (Status t = s.tokenizer->load(s.loader->tokenizer(), readTokenizerModel(*s.loader));
        !t.ok()) {
        why = std::string("tokenizer load failed: ") + t.message();
        return false;
    }
    std::vector<float> bias;
    if (Status b = session::readOutputBias(*s.loader, s.runtime->config().vocab, bias); !b.ok()) {
        why = std::string(kLlamaRuntimeId) + ": " + b.message();
        return false;
    }
    s.family = std::make_unique<LlamaFamily>(*s.runtime, *s.tokenizer, notice);
    s.session = std::make_unique<session::Session>(*s.family, *s.tokenizer, llamaTraits(), notice);
    s.session->setOutputBias(std::move(bias));
    return true;
}

}  // namespace qor

// The Hugging Face directory reader: "config.json", the order of the tokenizer readers and the
// metadata items.
#include "qor/import/hf_importer.h"
#include "qor/base/file_io.h"
#include "qor/base/text.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/rope_scaling.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hf_files.h"

namespace qor {

namespace {

using json::Value;
using Kind = Value::Kind;

// An integer member: a number that is exactly a 64-bit integer is stored (two's complement
// for a negative one), any other number stores 0, anything else leaves `out` alone.
void readInt(const Value& root, const char* key, uint64_t& out) {
    const Value* v = root.get(key);
    if (!v || v->kind != Kind::Number) return;
    int64_t i = 0;
    // For example 32 is stored as 32, 32.5 as 0, and -1 as 18446744073709551615. Such a huge value
    // then fails the comparisons of checkAgainstTensors, which cast it back to int64_t so that the
    // message shows -1.
    out = json::exactInt64(*v, i) ? uint64_t(i) : 0;
}

// A missing member, a null or a string leaves `out` as it was, so the default set by HfConfig
// stays in force.
void readFloat(const Value& root, const char* key, float& out) {
    const Value* v = root.get(key);
    if (v && v->kind == Kind::Number) out = float(v->num);
}

// The rotary scaling of "rope_scaling" ("rope_type", or "type" in older files). Kinds the
// runtimes cannot apply are refused, with their name: they must never run as the plain
// embedding. So is a value of another type or outside the record's rule, naming its key; none
// is replaced.
Status ropeScalingOf(const Value& config, ops::RopeScalingParams& p) {
    using RKind = ops::RopeScalingParams::Kind;
    using ops::RopeValue;
    // The record is cleared first, so a config without "rope_scaling", or with null there, ends
    // with the defaults and counts as success.
    p = ops::RopeScalingParams();
    const Value* rs = config.get("rope_scaling");
    if (!rs || rs->kind == Value::Kind::Null) return Status::success();
    if (rs->kind != Value::Kind::Object)
        return Status(StatusCode::Corrupted, "hf: config.json rope_scaling is not an object");
    auto refuse = [](const std::string& key, const std::string& why) {
        return Status(StatusCode::Corrupted, "hf: config.json " + key + " " + why);
    };
    // "rope_type" wins when both keys are present, even if its value is not a string; that is then
    // refused and "type" is not consulted. With neither key the kind is "default".
    const char* typeKey = rs->get("rope_type") ? "rope_type" : "type";
    const Value* t = rs->get(typeKey);
    if (t && t->kind != Value::Kind::String)
        return refuse(std::string("rope_scaling.") + typeKey, "is not a string");
    const std::string type = t ? t->str : "default";
    // Numbers of the object; one of another type is refused, not skipped.
    Status bad;
    // Returns true only when a number was stored. An absent key gives false and leaves `bad`
    // alone, while a wrong type gives false and sets `bad`, so callers tell the two apart by
    // bad.ok(). The first problem found is the one kept.
    auto number = [&](const Value& obj, const std::string& where, const char* key, double& out) {
        const Value* v = obj.get(key);
        if (!v) return false;
        if (v->kind != Value::Kind::Number) {
            if (bad.ok()) bad = refuse(where + key, "is not a number");
            return false;
        }
        out = v->num;
        return true;
    };
    auto factorOf = [&](const char* key, float& out) {
        double v = 0;
        if (!number(*rs, "rope_scaling.", key, v)) return;
        // The check runs on the double as parsed, before it is narrowed to float, and a refused
        // value leaves the field unchanged.
        if (std::string why = ops::ropeValueProblem(RopeValue::Factor, v); !why.empty()) {
            if (bad.ok()) bad = refuse(std::string("rope_scaling.") + key, why);
            return;
        }
        out = float(v);
    };
    // The object and its name are parameters because a length can come from "rope_scaling" or from
    // the top level of the config; `where` is empty for the latter, so the message names the bare
    // key.
    auto lengthOf = [&](const Value& obj, const std::string& where, const char* key,
                        uint64_t& out) {
        double v = 0;
        if (!number(obj, where, key, v)) return false;
        if (std::string why = ops::ropeValueProblem(RopeValue::OriginalContext, v); !why.empty()) {
            if (bad.ok()) bad = refuse(where + key, why);
            return false;
        }
        // The cast to an unsigned integer comes after the range check, since converting a negative
        // or too large double would be undefined behaviour.
        out = uint64_t(v);
        return true;
    };
    if (type == "default") {
        p.kind = RKind::None;
    } else if (type == "linear") {
        p.kind = RKind::Linear;
    } else if (type == "llama3") {
        p.kind = RKind::Llama3;
        factorOf("low_freq_factor", p.lowFreqFactor);
        factorOf("high_freq_factor", p.highFreqFactor);
    } else if (type == "yarn") {
        p.kind = RKind::Yarn;
        factorOf("beta_fast", p.betaFast);
        factorOf("beta_slow", p.betaSlow);
        if (const Value* tr = rs->get("truncate"); tr && tr->kind == Value::Kind::Bool)
            p.truncate = tr->b;
    } else {
        // Returned at once with its own status code, so a caller can tell a kind that is not
        // supported from a damaged file.
        return Status(StatusCode::Unsupported,
                      "hf: unsupported rotary scaling kind \"" + printable(type) + "\"");
    }
    // The plain kind needs no factor or length, so other members of the object are not looked at.
    if (p.kind == RKind::None) return bad;
    // A file that gives no factor gets 1, which means no stretching; a stated factor replaces it.
    p.factor = 1.0f;
    factorOf("factor", p.factor);
    // Only yarn falls back to the model's own "max_position_embeddings", and only while `bad` is
    // clear: a stated but invalid length must be reported, not covered up by the fallback.
    if (!lengthOf(*rs, "rope_scaling.", "original_max_position_embeddings", p.originalContext) &&
        p.kind == RKind::Yarn && bad.ok())
        lengthOf(config, "", "max_position_embeddings", p.originalContext);
    if (p.kind == RKind::Yarn && bad.ok()) {
        // The attention factor as stated, else the one of the scale (a ratio of two when the
        // file gives both of its weights).
        double attn = 0, mscale = 0, mscaleAll = 0;
        const double factor = p.factor;
        auto scaleOf = [&](double m) {
            // For a factor of 4 and m = 1 this gives 0.1 * ln 4 + 1, about 1.139. Factors up to 1
            // give exactly 1, which also keeps the logarithm from going negative.
            return factor <= 1.0 ? 1.0 : 0.1 * m * std::log(factor) + 1.0;
        };
        if (number(*rs, "rope_scaling.", "attention_factor", attn)) {
            if (std::string why = ops::ropeValueProblem(RopeValue::AttnFactor, attn); !why.empty())
                return refuse("rope_scaling.attention_factor", why);
            // A stated attention factor wins over both weights, which are then not read at all.
            p.attnFactor = float(attn);
        } else if (number(*rs, "rope_scaling.", "mscale", mscale) &&
                   number(*rs, "rope_scaling.", "mscale_all_dim", mscaleAll) && mscale > 0 &&
                   mscaleAll > 0) {
            // Both weights must be present and above zero. Equal weights cancel out: with mscale
            // and mscale_all_dim both 1 the result is 1, whatever the factor. If either is missing
            // or zero, the next branch uses a weight of 1.
            p.attnFactor = float(scaleOf(mscale) / scaleOf(mscaleAll));
        } else {
            p.attnFactor = float(scaleOf(1.0));
        }
    }
    // Problems gathered by the lambdas surface here, before the record as a whole is checked, so
    // the message names the offending key instead of a consequence of it.
    if (!bad.ok()) return bad;
    RopeValue which;
    std::string why;
    // The values were checked one at a time above; this checks the finished record, including a
    // length that was never given and an attention factor that was computed, not read.
    if (!ops::checkRopeScaling(p, which, why)) {
        if (which == RopeValue::OriginalContext)
            return refuse("rope_scaling", "has no original_max_position_embeddings");
        return refuse(
            which == RopeValue::AttnFactor ? "rope_scaling (attention factor)" : "rope_scaling",
            why);
    }
    return Status::success();
}

// The first file of the directory that the reader would open but that is a FIFO, a socket or a
// device; empty when there is none. Such a file is refused rather than skipped: it is never
// what a model directory holds, and reading it could block or never end.
std::string specialFileIn(const std::string& dir) {
    static const char* const kNames[] = {
        "config.json",           "tokenizer.json",          "tokenizer.model",
        "tokenizer_config.json", "special_tokens_map.json", "generation_config.json",
        "chat_template.jinja"};
    for (const char* n : kNames) {
        struct stat st;
        const std::string path = dir + "/" + n;
        // stat follows symbolic links, so a link to a regular file passes and a link to a device
        // does not. It does not open the file, which matters because opening a FIFO can block.
        // Missing files and directories are passed over here.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return path;
    }
    return std::string();
}

}  // namespace

namespace hf {

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    // An empty file counts as unreadable, so callers may take the buffer to hold at least one
    // byte.
    return qor::readWholeFile(path, out, HfImporter::kMaxFile) && !out.empty();
}

bool readJson(const std::string& path, Value& out, std::vector<uint8_t>* raw) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes)) return false;
    out = Value();
    const bool ok =
        json::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), out, kJsonDepth)
            .ok();
    // The bytes are handed over after parsing, because the parser still reads from them. When the
    // file cannot be read at all, neither `out` nor `raw` is touched.
    if (raw) raw->swap(bytes);
    return ok;
}

}  // namespace hf

Status HfImporter::open(const std::string& dir) {
    // Everything a former open left is reset first, so one importer can be used for several
    // directories. opened_ stays false until the last step; after a failed open, applyMeta
    // therefore refuses to write.
    cfg_ = HfConfig();
    tokenizer_ = TokenizerData();
    tokenizerStatus_ = Status::success();
    sentencePiece_ = false;
    addSpacePrefix_ = -1;
    addBos_ = addEos_ = -1;
    tokModel_ = TokenizerModel();
    tokWarning_.clear();
    dir_ = dir;
    opened_ = false;

    // Must come before the first read, since parseConfig and the tokenizer readers open these
    // files.
    if (const std::string special = specialFileIn(dir); !special.empty())
        return Status(StatusCode::InvalidFormat,
                      "hf: " + printable(special) + " is not a regular file");
    Status s = parseConfig(dir);
    if (!s.ok()) return s;

    // "tokenizer.json" first; "tokenizer.model" when it cannot be used. When both fail, the
    // message of the file that is there (of tokenizer.json when both are) is kept.
    const Status json = parseTokenizerJson(dir + "/tokenizer.json");
    if (!json.ok()) {
        const Status model = parseTokenizerModel(dir + "/tokenizer.model");
        if (!model.ok()) {
            // Drops whatever a failed reader may have left. The failure goes into tokenizerStatus_
            // and open still succeeds, so a directory with a usable config but no usable tokenizer
            // can be opened.
            tokenizer_ = TokenizerData();
            std::error_code ec;
            const bool jsonThere = std::filesystem::exists(dir + "/tokenizer.json", ec);
            const bool modelThere = std::filesystem::exists(dir + "/tokenizer.model", ec);
            // With only tokenizer.model present its message is kept; with both files present, that
            // of tokenizer.json. When neither exists, the choice made here is replaced just below.
            tokenizerStatus_ = jsonThere || !modelThere ? json : model;
            if (!jsonThere && !modelThere)
                tokenizerStatus_ =
                    Status(StatusCode::InvalidFormat,
                           "hf: no readable tokenizer.json or tokenizer.model in " + dir);
        }
    }
    // Has to follow the tokenizer readers, as it counts their tokens. It applies when "vocab_size"
    // is missing, zero or not an exact integer; without a tokenizer the size stays 0, which
    // applyMeta leaves out.
    if (cfg_.vocabSize == 0) cfg_.vocabSize = tokenizer_.tokens.size();
    parseExtras(dir);
    opened_ = true;
    return Status::success();
}

Status HfImporter::parseConfig(const std::string& dir) {
    std::vector<uint8_t> bytes;
    if (!hf::readFile(dir + "/config.json", bytes))
        return Status(StatusCode::InvalidFormat, "hf: no config.json in directory");
    config_ = Value();
    // The depth limit bounds the nesting that is accepted, so a deeply nested file fails as a bad
    // config.
    if (!json::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), config_,
                     hf::kJsonDepth)
             .ok())
        return Status(StatusCode::Corrupted, "hf: bad config.json");
    if (config_.kind != Kind::Object)
        return Status(StatusCode::Corrupted, "hf: config.json not an object");

    std::string arch;
    // "architectures" is used only when "model_type" is absent or not a string, and then only its
    // first entry counts. An empty "model_type" does not fall through to it and ends in the error
    // below.
    if (const Value* t = config_.get("model_type"); t && t->kind == Kind::String) {
        arch = t->str;
    } else if (const Value* a = config_.get("architectures")) {
        if (a->kind == Kind::Array && !a->arr.empty() && a->arr[0].kind == Kind::String)
            arch = a->arr[0].str;
        else if (a->kind == Kind::String)
            arch = a->str;
    }
    if (arch.empty()) return Status(StatusCode::InvalidFormat, "hf: config.json has no model_type");
    const Value* name = config_.get("_name_or_path");
    // The name falls back to the architecture as the file spells it, while cfg_.architecture holds
    // the normalised form that applyMeta compares and writes.
    cfg_.name = name && name->kind == Kind::String ? name->str : arch;
    cfg_.architecture = normalisedArchName(arch);

    readInt(config_, "hidden_size", cfg_.hiddenSize);
    readInt(config_, "num_hidden_layers", cfg_.numLayers);
    readInt(config_, "num_attention_heads", cfg_.numHeads);
    readInt(config_, "num_key_value_heads", cfg_.numKvHeads);
    readInt(config_, "intermediate_size", cfg_.intermediateSize);
    readInt(config_, "vocab_size", cfg_.vocabSize);
    readInt(config_, "max_position_embeddings", cfg_.contextLength);
    readFloat(config_, "rope_theta", cfg_.ropeTheta);
    readFloat(config_, "rms_norm_eps", cfg_.rmsNormEps);
    readFloat(config_, "final_logit_softcapping", cfg_.logitSoftcap);
    readFloat(config_, "attn_logit_softcapping", cfg_.logitSoftcap);
    // Both keys fill the same field, and the later read wins: with "head_dim" 128 and "key_length"
    // 256 the result is 256.
    readInt(config_, "head_dim", cfg_.keyLength);
    readInt(config_, "key_length", cfg_.keyLength);
    readInt(config_, "key_length_swa", cfg_.keyLengthSwa);
    readInt(config_, "embedding_length_per_layer_input", cfg_.perLayerInputLength);
    readInt(config_, "shared_kv_layers", cfg_.sharedKvLayers);
    readInt(config_, "sliding_window", cfg_.slidingWindow);
    if (Status rs = ropeScalingOf(config_, cfg_.ropeScaling); !rs.ok()) return rs;
    if (const Value* p = config_.get("swa_pattern"); p && p->kind == Kind::Array) {
        cfg_.swaPattern.reserve(p->arr.size());
        for (const Value& e : p->arr) {
            int64_t i = 0;
            // An entry that is not an exact integer becomes 0 instead of being dropped, so the
            // later entries keep their positions.
            cfg_.swaPattern.push_back(json::exactInt64(e, i) ? uint8_t(i) : 0);
        }
    }
    return Status::success();
}

Status HfImporter::applyMeta(QEL2Writer& w) const {
    if (!opened_) return Status(StatusCode::InvalidFormat, "hf: not opened");
    Status s = w.addMetaStr("general.architecture", cfg_.architecture);
    if (!s.ok()) return s;
    w.addMetaStr("hf.source_format", "huggingface");
    if (!tokenizerConfigJson_.empty()) w.addMetaStr("hf.tokenizer_config", tokenizerConfigJson_);
    if (!specialTokensMapJson_.empty())
        w.addMetaStr("hf.special_tokens_map", specialTokensMapJson_);
    if (!generationConfigJson_.empty()) w.addMetaStr("hf.generation_config", generationConfigJson_);
    if (!cfg_.name.empty()) {
        s = w.addMetaStr("general.name", cfg_.name);
        if (!s.ok()) return s;
    }
    // Zero stands for unknown in this table, and such an item is left out instead of being written
    // as 0.
    const struct {
        const char* key;
        uint64_t value;
    } sizes[] = {{"model.hidden_size", cfg_.hiddenSize},
                 {"model.num_layers", cfg_.numLayers},
                 {"model.num_heads", cfg_.numHeads},
                 {"model.num_kv_heads", cfg_.numKvHeads},
                 {"model.intermediate_size", cfg_.intermediateSize},
                 {"model.vocab_size", cfg_.vocabSize},
                 {"model.context_length", cfg_.contextLength}};
    for (const auto& e : sizes)
        if (e.value != 0) w.addMetaU64(e.key, e.value);
    if (cfg_.ropeTheta > 0) w.addMetaF32("model.rope_theta", cfg_.ropeTheta);
    if (cfg_.rmsNormEps > 0) w.addMetaF32("model.rms_norm_eps", cfg_.rmsNormEps);

    if (cfg_.architecture == "gemma4") {
        // The items of this block are 32-bit, unlike the 64-bit "model." items above, so each size
        // is narrowed here.
        auto u32 = [&](const char* key, uint64_t v) { w.addMetaU32(key, uint32_t(v)); };
        u32("gemma4.block_count", cfg_.numLayers);
        u32("gemma4.embedding_length", cfg_.hiddenSize);
        u32("gemma4.attention.head_count", cfg_.numHeads);
        u32("gemma4.attention.head_count_kv", cfg_.numKvHeads);
        u32("gemma4.feed_forward_length", cfg_.intermediateSize);
        if (cfg_.keyLength) u32("gemma4.attention.key_length", cfg_.keyLength);
        if (cfg_.keyLengthSwa) u32("gemma4.attention.key_length_swa", cfg_.keyLengthSwa);
        if (cfg_.perLayerInputLength)
            u32("gemma4.embedding_length_per_layer_input", cfg_.perLayerInputLength);
        if (cfg_.slidingWindow) u32("gemma4.attention.sliding_window", cfg_.slidingWindow);
        if (cfg_.sharedKvLayers) u32("gemma4.attention.shared_kv_layers", cfg_.sharedKvLayers);
        // A context length of 256 or less leaves out this item only; "model.context_length" above
        // is still written when it is not zero.
        if (cfg_.contextLength > 256) u32("gemma4.context_length", cfg_.contextLength);
        if (cfg_.ropeTheta > 0) {
            w.addMetaF32("gemma4.rope.freq_base", cfg_.ropeTheta);
            // The base for "swa" is derived, not read from the config: a rope_theta of 1000000
            // gives 10000.
            w.addMetaF32("gemma4.rope.freq_base_swa", cfg_.ropeTheta * 0.01f);
        }
        if (cfg_.rmsNormEps > 0)
            w.addMetaF32("gemma4.attention.layer_norm_rms_epsilon", cfg_.rmsNormEps);
        if (cfg_.logitSoftcap > 0)
            w.addMetaF32("gemma4.final_logit_softcapping", cfg_.logitSoftcap);
        if (!cfg_.swaPattern.empty()) {
            // The pattern is held as bytes, but the writer takes an array of 32-bit values, so it
            // is widened into a copy first.
            const std::vector<uint32_t> wide(cfg_.swaPattern.begin(), cfg_.swaPattern.end());
            w.addMetaU32Array("gemma4.swa_pattern", wide.data(), wide.size());
        }
    }
    applyTokenizerKindMeta(w);
    return ops::writeRopeScaling(w, cfg_.ropeScaling);
}

// Compares the sizes the config states with the tensors already added to the writer, so it is
// useful only after those have been added. A tensor that is absent skips its check and is not an
// error.
Status HfImporter::checkAgainstTensors(const QEL2Writer& w) const {
    auto refuse = [](const std::string& why) {
        return Status(StatusCode::InvalidFormat, "hf: config.json " + why);
    };
    const QEL2Writer::TensorMeta* embd = nullptr;
    const QEL2Writer::TensorMeta* q0 = nullptr;
    const QEL2Writer::TensorMeta* k0 = nullptr;
    uint64_t layersSeen = 0;  // one past the highest layer index among the tensor names
    for (const QEL2Writer::TensorMeta& t : w.tensors()) {
        if (t.name == "token_embd.weight") embd = &t;
        if (t.name == "blk.0.attn_q.weight") q0 = &t;
        if (t.name == "blk.0.attn_k.weight") k0 = &t;
        if (t.name.compare(0, 4, "blk.") != 0) continue;
        uint64_t l = 0;
        size_t i = 4;
        // At most ten digits are read, positions 4 to 13, so `l` cannot overflow 64 bits.
        // "blk.12.attn_q.weight" stops at the dot with l = 12 and raises layersSeen to 13; a name
        // without digits or without the dot after them is ignored.
        for (; i < t.name.size() && i < 14 && t.name[i] >= '0' && t.name[i] <= '9'; ++i)
            l = l * 10 + uint64_t(t.name[i] - '0');
        if (i > 4 && i < t.name.size() && t.name[i] == '.' && l + 1 > layersSeen)
            layersSeen = l + 1;
    }
    const uint64_t layers = cfg_.numLayers;
    // Only a config that claims more layers than the weights hold is refused; a smaller count
    // passes, and so do weights without any "blk." layer.
    if (layersSeen > 0 && layers > layersSeen)
        return refuse("states " + std::to_string(int64_t(layers)) +
                      " hidden layers, but the weights hold " + std::to_string(layersSeen));
    // The row count is in shape[1]. A table with more rows than the vocabulary is accepted:
    // vocab_size 32000 with 32064 rows passes, 32065 is refused.
    if (embd && embd->ndim == 2 && cfg_.vocabSize > embd->shape[1])
        return refuse("vocab_size " + std::to_string(int64_t(cfg_.vocabSize)) +
                      " exceeds the embedding's " + std::to_string(embd->shape[1]) + " rows");
    const struct {
        const char* key;
        uint64_t count;
        const QEL2Writer::TensorMeta* t;
    } heads[] = {{"num_attention_heads", cfg_.numHeads, q0},
                 {"num_key_value_heads", cfg_.numKvHeads, k0}};
    for (const auto& h : heads) {
        if (h.count == 0 || !h.t || h.t->ndim != 2) continue;
        // Each head takes an equal share of the rows: 4096 rows and 32 heads give 128 each, while
        // 30 heads leave a remainder of 16 and are refused. A count of 0 was skipped above, which
        // also keeps the modulo from dividing by zero.
        if (h.count > h.t->shape[1] || h.t->shape[1] % h.count != 0)
            return refuse(std::string(h.key) + " " + std::to_string(int64_t(h.count)) +
                          " does not divide the " + std::to_string(h.t->shape[1]) + " rows of " +
                          h.t->name);
    }
    return Status::success();
}

// The tokenizer model's record: the kind of a scored, merge-less vocabulary, the text
// pipeline of a byte-pair one, the BOS/EOS rules.
void HfImporter::applyTokenizerKindMeta(QEL2Writer& w) const {
    // This is also the case after both tokenizer readers failed, since open clears the tokens
    // then.
    if (tokenizer_.tokens.empty()) return;
    TokenizerModel m = tokModel_;
    if (sentencePiece_) {
        m.kind = TokenizerKind::SentencePiece;
        // The -1 set by open means the tokenizer files said nothing, and counts as true here; only
        // an explicit 0 turns the prefix off.
        m.addSpacePrefix = addSpacePrefix_ != 0;
    }
    writeTokenizerModel(w, m);
}

}  // namespace qor

// The tokenizer readers of the Hugging Face directory reader: "tokenizer.json" (byte-pair
// vocabularies with merges, and scored unigram vocabularies), the SentencePiece model file
// "tokenizer.model", and the extras beside them.
#include <algorithm>
#include <cstring>
#include <utility>

#include "hf_files.h"
#include "qor/base/text.h"
#include "qor/import/hf_importer.h"

namespace qor {

namespace {

using json::Value;
using Kind = Value::Kind;

// SentencePiece piece types.
constexpr int32_t kNormal = 1;
constexpr int32_t kControl = 3;
constexpr int32_t kUnused = 5;

constexpr char kMarker[] = "\xE2\x96\x81";  // U+2581, SentencePiece's space

Status corrupted(const char* m) {
    return Status(StatusCode::Corrupted, m);
}

// A special id of "config.json" or "generation_config.json": an integer, or the first element
// of an array of them (end-of-sequence ids come as lists).
bool specialId(const Value& root, const char* key, int32_t& out) {
    const Value* v = root.get(key);
    if (v && v->kind == Kind::Array && !v->arr.empty()) v = &v->arr[0];
    int64_t i = 0;
    if (!v || !json::exactInt64(*v, i) || i < INT32_MIN || i > INT32_MAX) return false;
    out = int32_t(i);
    return true;
}

// Whether a normaliser or pre-tokeniser of "tokenizer.json" puts a space marker before the
// text: 0 not, 1 before the start of the whole text only (a Metaspace step that prepends
// "first"), 2 before each text between added tokens (a Prepend normaliser of the marker, a
// Metaspace step that always prepends).
int prependsSpace(const Value* v) {
    if (!v || v->kind != Kind::Object) return 0;
    const Value* type = v->get("type");
    const std::string& t = type && type->kind == Kind::String ? type->str : Value::kEmpty;
    if (t == "Sequence") {
        int most = 0;
        for (const char* list : {"normalizers", "pretokenizers"})
            if (const Value* l = v->get(list); l && l->kind == Kind::Array)
                for (const Value& e : l->arr) most = std::max(most, prependsSpace(&e));
        return most;
    }
    if (t == "Prepend") {
        const Value* p = v->get("prepend");
        return p && p->kind == Kind::String && p->str == kMarker ? 2 : 0;
    }
    if (t == "Metaspace") {
        if (const Value* s = v->get("prepend_scheme"); s && s->kind == Kind::String)
            return s->str == "never" ? 0 : s->str == "first" ? 1 : 2;
        const Value* a = v->get("add_prefix_space");
        return a && a->kind == Kind::Bool && a->b ? 2 : 0;
    }
    return 0;
}

// Whether a pre-tokenizer or decoder of "tokenizer.json" is (or holds) a byte-level step.
bool declaresByteLevel(const Value* v) {
    if (!v || v->kind != Kind::Object) return false;
    const Value* type = v->get("type");
    const std::string& t = type && type->kind == Kind::String ? type->str : Value::kEmpty;
    if (t == "ByteLevel") return true;
    if (t != "Sequence") return false;
    for (const char* list : {"pretokenizers", "decoders"})
        if (const Value* l = v->get(list); l && l->kind == Kind::Array)
            for (const Value& e : l->arr)
                if (declaresByteLevel(&e)) return true;
    return false;
}

bool boolField(const Value* obj, const char* key, bool dflt = false) {
    const Value* v = obj ? obj->get(key) : nullptr;
    return v && v->kind == Kind::Bool ? v->b : dflt;
}

// The special tokens that the post-processor's template for one sequence puts before and
// after it: -1 none, else the id (of the template's token list, or -2 when it names none).
void templateEnds(const Value* post, int32_t& before, int32_t& after) {
    before = after = -1;
    if (!post || post->kind != Kind::Object) return;
    const Value* type = post->get("type");
    const std::string& t = type && type->kind == Kind::String ? type->str : Value::kEmpty;
    if (t == "Sequence") {
        if (const Value* l = post->get("processors"); l && l->kind == Kind::Array)
            for (const Value& e : l->arr) {
                int32_t b = -1, a = -1;
                templateEnds(&e, b, a);
                if (b != -1) before = b;
                if (a != -1) after = a;
            }
        return;
    }
    if (t != "TemplateProcessing") return;
    const Value* single = post->get("single");
    if (!single || single->kind != Kind::Array) return;
    const Value* specials = post->get("special_tokens");
    auto idOf = [&](const Value& item) -> int32_t {
        const Value* st = item.get("SpecialToken");
        if (!st) return -1;
        const Value* name = st->get("id");
        const Value* entry = name && name->kind == Kind::String && specials
                                 ? specials->get(name->str.c_str())
                                 : nullptr;
        const Value* ids = entry ? entry->get("ids") : nullptr;
        int64_t id = 0;
        if (ids && ids->kind == Kind::Array && ids->arr.size() == 1 &&
            json::exactInt64(ids->arr[0], id) && id >= 0 && id <= INT32_MAX)
            return int32_t(id);
        return -2;
    };
    bool seen = false;  // the sequence itself
    for (const Value& item : single->arr) {
        if (item.get("Sequence")) {
            seen = true;
            continue;
        }
        const int32_t id = idOf(item);
        if (id == -1) continue;
        (seen ? after : before) = id;
    }
}

// Protobuf wire format, strictly: every length and varint must lie inside its message.
class Wire {
  public:
    Wire(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    bool done() const { return p_ >= end_; }

    bool varint(uint64_t& v) {
        v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ >= end_) return false;
            const uint8_t b = *p_++;
            v |= uint64_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    // The next field: its number, wire type, and for wire type 2 its payload.
    bool field(uint32_t& number, uint32_t& wire, Wire& payload) {
        uint64_t tag = 0;
        if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return false;
        number = uint32_t(tag >> 3);
        wire = uint32_t(tag & 7);
        payload = Wire(p_, p_);
        return wire != 2 || lengthDelimited(payload);
    }
    // Skips the value of a field of this wire type (not 2, whose payload `field` took).
    bool skip(uint32_t wire, uint64_t* value = nullptr) {
        uint64_t v = 0;
        switch (wire) {
            case 0:
                if (!varint(v)) return false;
                if (value) *value = v;
                return true;
            case 1:
                return advance(8);
            case 2:
                return true;
            case 5:
                return advance(4);
            default:
                return false;
        }
    }
    const uint8_t* at() const { return p_; }
    size_t left() const { return size_t(end_ - p_); }

  private:
    bool advance(size_t n) {
        if (left() < n) return false;
        p_ += n;
        return true;
    }
    bool lengthDelimited(Wire& payload) {
        uint64_t n = 0;
        if (!varint(n) || n > left()) return false;
        payload = Wire(p_, p_ + n);
        p_ += n;
        return true;
    }

    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

void HfImporter::fillSpecialIds(TokenizerData& t, bool fromConfigFirst) const {
    int32_t v = 0;
    if (fromConfigFirst) {
        // The ids of "config.json" win over the added tokens' names.
        if (specialId(config_, "bos_token_id", v)) t.bosId = v;
        if (specialId(config_, "eos_token_id", v)) t.eosId = v;
        if (specialId(config_, "unk_token_id", v)) t.unkId = v;
        if (specialId(config_, "pad_token_id", v)) t.padId = v;
    } else {
        if (t.bosId < 0 && specialId(config_, "bos_token_id", v)) t.bosId = v;
        if (t.eosId < 0 && specialId(config_, "eos_token_id", v)) t.eosId = v;
    }
    if (t.bosId >= 0 && t.eosId >= 0) return;
    Value gen;
    if (!hf::readJson(dir_ + "/generation_config.json", gen) || gen.kind != Kind::Object) return;
    if (t.bosId < 0 && specialId(gen, "bos_token_id", v)) t.bosId = v;
    if (t.eosId < 0 && specialId(gen, "eos_token_id", v)) t.eosId = v;
}

Status HfImporter::parseTokenizerJson(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!hf::readFile(path, bytes))
        return Status(StatusCode::InvalidFormat, "hf: cannot read tokenizer.json");
    Value root;
    if (!json::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), root,
                     hf::kJsonDepth)
             .ok())
        return corrupted("hf: bad tokenizer.json");
    std::vector<uint8_t>().swap(bytes);
    const Value* model = root.get("model");
    if (!model || model->kind != Kind::Object)
        return corrupted("hf: tokenizer.json has no model object");
    // Only the two models the tokenizer runs are taken; another (WordPiece, WordLevel) would
    // convert and then cut every text into unknown ids.
    if (const Value* type = model->get("type");
        type && (type->kind != Kind::String || (type->str != "BPE" && type->str != "Unigram")))
        return Status(StatusCode::Unsupported,
                      "hf: tokenizer.json: unsupported tokenizer model \"" +
                          printable(type->kind == Kind::String ? type->str : json::write(*type)) +
                          "\" (qel runs BPE and Unigram)");

    TokenizerData t;
    bool unigram = false;
    const Value* vocab = model->get("vocab");
    if (vocab && vocab->kind == Kind::Object) {
        // Byte-pair vocabularies map each token to its id.
        std::vector<std::pair<int64_t, const std::string*>> pairs;
        pairs.reserve(vocab->obj.size());
        for (const json::Member& m : vocab->obj) {
            int64_t id = 0;
            if (!json::exactInt64(m.value, id) || id < 0) return corrupted("hf: bad vocab id");
            pairs.emplace_back(id, &m.key);
        }
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        });
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].first != int64_t(i)) return corrupted("hf: vocab ids not contiguous");
        t.tokens.reserve(pairs.size());
        for (const auto& p : pairs) t.tokens.push_back(*p.second);
    } else if (vocab && vocab->kind == Kind::Array) {
        // Unigram vocabularies list [piece, score] in id order.
        unigram = true;
        t.tokens.reserve(vocab->arr.size());
        t.scores.reserve(vocab->arr.size());
        for (const Value& e : vocab->arr) {
            if (e.kind != Kind::Array || e.arr.size() < 2 || e.arr[0].kind != Kind::String ||
                e.arr[1].kind != Kind::Number)
                return corrupted("hf: bad vocab entry");
            t.tokens.push_back(e.arr[0].str);
            t.scores.push_back(float(e.arr[1].num));
        }
    } else {
        return corrupted("hf: tokenizer.json has no vocab");
    }
    // An empty vocabulary is no tokenizer: "tokenizer.model" gets its turn.
    if (t.tokens.empty()) return corrupted("hf: tokenizer.json has an empty vocab");

    if (const Value* merges = model->get("merges")) {
        if (merges->kind != Kind::Array) return corrupted("hf: bad merges");
        t.merges.reserve(merges->arr.size());
        for (const Value& m : merges->arr) {
            if (m.kind == Kind::String) {
                t.merges.push_back(m.str);
            } else if (m.kind == Kind::Array && m.arr.size() == 2 &&
                       m.arr[0].kind == Kind::String && m.arr[1].kind == Kind::String) {
                t.merges.push_back(m.arr[0].str + " " + m.arr[1].str);  // the current form
            } else {
                return corrupted("hf: bad merge entry");
            }
        }
    }
    const uint64_t n = t.tokens.size();
    t.tokenTypes.assign(n, kNormal);

    // Added tokens. Those with ids just past the model vocabulary (special tokens of current
    // tokenizers) extend it, up to the vocabulary size of "config.json"; ids left between them
    // are unused placeholders, so that every id the model can produce decodes.
    struct Added {
        int64_t id;
        std::string content;
        bool special;
        bool lstrip;
        bool rstrip;
    };
    std::vector<Added> added;
    if (const Value* list = root.get("added_tokens")) {
        if (list->kind != Kind::Array) return corrupted("hf: bad added_tokens");
        for (const Value& e : list->arr) {
            const Value* id = e.get("id");
            int64_t i = 0;
            if (e.kind != Kind::Object || !id || !json::exactInt64(*id, i)) continue;
            const Value* c = e.get("content");
            const Value* sp = e.get("special");
            added.push_back({i, c && c->kind == Kind::String ? c->str : std::string(),
                             !sp || (sp->kind == Kind::Bool && sp->b), boolField(&e, "lstrip"),
                             boolField(&e, "rstrip")});
        }
    }
    uint64_t target = n;
    if (cfg_.vocabSize > n) {
        target = std::min(cfg_.vocabSize, n + kMaxExtension);
    } else if (cfg_.vocabSize == 0) {
        for (const Added& a : added)
            if (a.id >= int64_t(target) && uint64_t(a.id) < n + kMaxExtension)
                target = uint64_t(a.id) + 1;
    }
    for (uint64_t id = n; id < target; ++id) {
        t.tokens.push_back("<unused_" + std::to_string(id) + ">");
        t.tokenTypes.push_back(kUnused);
    }
    for (const Added& a : added) {
        if (a.id >= 0 && uint64_t(a.id) < target) {
            t.tokenTypes[size_t(a.id)] = a.special ? kControl : kNormal;
            if (uint64_t(a.id) >= n) t.tokens[size_t(a.id)] = a.content;
        }
        if (a.id < INT32_MIN || a.id > INT32_MAX) continue;
        const int32_t id = int32_t(a.id);
        if (a.content == "<bos>" || a.content == "<s>") t.bosId = id;
        if (a.content == "<eos>" || a.content == "</s>") t.eosId = id;
        if (a.content == "<unk>") t.unkId = id;
        if (a.content == "<pad>") t.padId = id;
    }
    if (unigram && t.unkId < 0) {
        int64_t unk = 0;
        if (const Value* u = model->get("unk_id");
            u && json::exactInt64(*u, unk) && unk >= 0 && uint64_t(unk) < n)
            t.unkId = int32_t(unk);
    }
    fillSpecialIds(t, true);
    if (const Value* ct = config_.get("chat_template"); ct && ct->kind == Kind::String)
        t.chatTemplate = ct->str;

    if (const Value* scores = model->get("scores");
        !unigram && scores && scores->kind == Kind::Array) {
        t.scores.reserve(scores->arr.size());
        for (const Value& s : scores->arr) {
            if (s.kind == Kind::Number)
                t.scores.push_back(float(s.num));
            else if (s.kind == Kind::Array && !s.arr.empty())
                t.scores.push_back(float(s.arr[0].num));
            else
                t.scores.push_back(0);
        }
    }
    // The extension's placeholders and added tokens get the lowest score of the vocabulary.
    if (unigram && t.scores.size() < t.tokens.size()) {
        const float low = *std::min_element(t.scores.begin(), t.scores.end());
        t.scores.resize(t.tokens.size(), low);
    }
    t.addBos = true;
    sentencePiece_ = unigram && t.merges.empty();

    // What the runtime needs to prepare text as this file does. A byte-pair model splits by
    // the file's own normalizer and pre-tokenizer; its style is the one they declare.
    TokenizerModel tm;
    int32_t before = -1, after = -1;
    templateEnds(root.get("post_processor"), before, after);
    tm.addBos = before != -1;
    tm.addEos = after != -1;
    if (before >= 0 && t.bosId < 0) t.bosId = before;
    if (after >= 0 && t.eosId < 0) t.eosId = after;
    if (!unigram) {
        tm.kind = TokenizerKind::Bpe;
        tm.hasPipeline = true;
        const Value* norm = root.get("normalizer");
        const Value* pre = root.get("pre_tokenizer");
        tm.normalizer = norm ? json::write(*norm) : "null";
        tm.preTokenizer = pre ? json::write(*pre) : "null";
        // A file that declares no step at all leaves the style to the merges.
        const Value* dec = root.get("decoder");
        auto declared = [](const Value* v) { return v && v->kind != Kind::Null; };
        if (declaresByteLevel(pre) || declaresByteLevel(dec))
            tm.byteLevel = 1;
        else if (declared(norm) || declared(pre) || declared(dec))
            tm.byteLevel = 0;
        tm.byteFallback = boolField(model, "byte_fallback");
        tm.fuseUnknown = boolField(model, "fuse_unk");
        tm.ignoreMerges = boolField(model, "ignore_merges");
        for (const Added& a : added) {
            if (a.id < 0 || uint64_t(a.id) >= target) continue;
            if (!a.special) tm.addedTokens.push_back(int32_t(a.id));
            if (a.lstrip) tm.leftStrip.push_back(int32_t(a.id));
            if (a.rstrip) tm.rightStrip.push_back(int32_t(a.id));
        }
        tokWarning_.clear();
        if (Status st = checkTokenizerModel(tm, &tokWarning_); !st.ok())
            return Status(StatusCode::Corrupted,
                          std::string("hf: tokenizer.json: ") + st.message());
    }
    if (Status v = checkTokenizerData(t); !v.ok())
        return Status(StatusCode::Corrupted, std::string("hf: tokenizer.json: ") + v.message());
    const int prefix = std::max(prependsSpace(root.get("normalizer")),
                                prependsSpace(root.get("pre_tokenizer")));
    if (sentencePiece_) tm.prefixEachText = prefix == 2;
    tokModel_ = std::move(tm);
    addSpacePrefix_ = sentencePiece_ ? (prefix > 0 ? 1 : 0) : -1;
    tokenizer_ = std::move(t);
    return Status::success();
}

// A SentencePiece model file (a ModelProto): pieces in field 1, each with its text (1), score
// (2, a float) and type (3); the trainer settings in field 2 with the unknown, beginning,
// end and padding ids in their fields 40 to 43; the normaliser settings in field 3, whose field
// 3 says whether a space is put before the text (true when absent).
Status HfImporter::parseTokenizerModel(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!hf::readFile(path, bytes))
        return Status(StatusCode::InvalidFormat, "hf: cannot read tokenizer.model");
    const Status bad = corrupted("hf: bad tokenizer.model (proto parse)");

    TokenizerData t;
    int32_t addDummyPrefix = 1;
    Wire top(bytes.data(), bytes.data() + bytes.size());
    while (!top.done()) {
        uint32_t number = 0, wire = 0;
        Wire msg(nullptr, nullptr);
        if (!top.field(number, wire, msg)) return bad;
        if (wire != 2) {
            if (!top.skip(wire)) return bad;
            continue;
        }
        if (number != 1 && number != 2 && number != 3) continue;
        std::string piece;
        float score = 0;
        uint64_t type = kNormal;
        while (!msg.done()) {
            uint32_t f = 0, w = 0;
            Wire sub(nullptr, nullptr);
            if (!msg.field(f, w, sub)) return bad;
            if (number == 1 && f == 1 && w == 2) {
                piece.assign(reinterpret_cast<const char*>(sub.at()), sub.left());
            } else if (number == 1 && f == 2 && w == 5) {
                if (msg.left() < 4) return bad;
                std::memcpy(&score, msg.at(), 4);  // little-endian host
                msg.skip(5);
            } else {
                uint64_t v = 0;
                if (!msg.skip(w, &v)) return bad;
                if (w != 0) continue;
                const int32_t id = int32_t(uint32_t(v));
                if (number == 1 && f == 3) type = v;
                if (number == 2 && f == 40) t.unkId = id;
                if (number == 2 && f == 41) t.bosId = id;
                if (number == 2 && f == 42) t.eosId = id;
                if (number == 2 && f == 43) t.padId = id;
                if (number == 3 && f == 3) addDummyPrefix = v != 0;
            }
        }
        if (number != 1) continue;
        t.tokens.push_back(std::move(piece));
        t.scores.push_back(score);
        t.tokenTypes.push_back(int32_t(uint32_t(type)));
    }
    if (t.tokens.empty()) return bad;
    if (Status v = checkTokenizerData(t); !v.ok())
        return Status(StatusCode::Corrupted, std::string("hf: tokenizer.model: ") + v.message());
    // A file that names no beginning or end id leaves them to the model's configuration.
    fillSpecialIds(t, false);
    if (const Value* ct = config_.get("chat_template"); ct && ct->kind == Kind::String)
        t.chatTemplate = ct->str;
    t.addBos = true;
    sentencePiece_ = true;
    addSpacePrefix_ = addDummyPrefix;
    tokModel_ = TokenizerModel();
    // The model file's own tokenizer runs on each text between special tokens, unless the
    // configuration asks for the newer way ("legacy": false).
    Value tc;
    const Value* legacy = hf::readJson(dir_ + "/tokenizer_config.json", tc) &&
                                  tc.kind == Kind::Object
                              ? tc.get("legacy")
                              : nullptr;
    tokModel_.prefixEachText = !(legacy && legacy->kind == Kind::Bool && !legacy->b);
    tokenizer_ = std::move(t);
    return Status::success();
}

void HfImporter::parseExtras(const std::string& dir) {
    const std::pair<const char*, std::string*> files[] = {
        {"tokenizer_config.json", &tokenizerConfigJson_},
        {"special_tokens_map.json", &specialTokensMapJson_},
        {"generation_config.json", &generationConfigJson_},
    };
    for (const auto& [name, member] : files) {
        std::vector<uint8_t> bytes;
        if (hf::readFile(dir + "/" + name, bytes)) member->assign(bytes.begin(), bytes.end());
    }
    if (!tokenizerConfigJson_.empty()) {
        Value tc;
        if (json::parse(tokenizerConfigJson_.data(), tokenizerConfigJson_.size(), tc,
                        hf::kJsonDepth)
                .ok() &&
            tc.kind == Kind::Object) {
            // A template of "config.json" wins. A list of named templates gives "default".
            const Value* ct = tc.get("chat_template");
            if (ct && ct->kind == Kind::Array) {
                const Value* pick = nullptr;
                for (const Value& e : ct->arr)
                    if (const Value* nm = e.get("name");
                        nm && nm->kind == Kind::String && nm->str == "default")
                        pick = e.get("template");
                ct = pick;
            }
            if (ct && ct->kind == Kind::String && tokenizer_.chatTemplate.empty())
                tokenizer_.chatTemplate = ct->str;
            const std::pair<const char*, int32_t*> flags[] = {{"add_bos_token", &addBos_},
                                                              {"add_eos_token", &addEos_}};
            for (const auto& [key, member] : flags)
                if (const Value* v = tc.get(key)) {
                    if (v->kind == Kind::Bool) *member = v->b ? 1 : 0;
                    if (v->kind == Kind::Number) *member = v->num > 0 ? 1 : 0;
                }
            // The file's own statement wins over the post-processor's template.
            if (addBos_ >= 0) tokModel_.addBos = int8_t(addBos_);
            if (addEos_ >= 0) tokModel_.addEos = int8_t(addEos_);
        }
    }
    // Current directories keep the template in a file of its own.
    if (tokenizer_.chatTemplate.empty()) {
        std::vector<uint8_t> bytes;
        if (hf::readFile(dir + "/chat_template.jinja", bytes))
            tokenizer_.chatTemplate.assign(bytes.begin(), bytes.end());
    }
}

}  // namespace qor

// Byte-pair tokenizer for whitespace-marker (U+2581) and byte-level (GPT-2 style) vocabularies.
// Built from a TokenizerData; after load() every operation is const.
//
// A whitespace-marker vocabulary of the SentencePiece kind (pieces with scores, no merge list)
// joins characters by piece score instead of by merge rank, falls back to the "<0xHH>" byte
// pieces for characters that are no piece, and may put one U+2581 in front of the text. The
// container does not carry that in its tokenizer section: the converters record it as metadata
// (TokenizerModel below), and whoever opens a container passes it to load().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel2_format.h"

namespace qor {

class QEL2Writer;
class QELLoader;

// How a vocabulary was built, as far as encoding depends on it.
enum class TokenizerKind : uint8_t {
    Unstated,       // nothing recorded: merge list (or one token per character), no prefix
    Bpe,            // merge list; recorded for byte-level and merge-list vocabularies
    SentencePiece,  // whitespace markers; scores join pieces when there is no merge list
};

struct TokenizerModel {
    TokenizerKind kind = TokenizerKind::Unstated;
    // One U+2581 goes in front of the text (whitespace-marker vocabularies only).
    bool addSpacePrefix = false;
    // With the prefix: every text that follows a special token starts anew and gets its own
    // U+2581, and so does a text that opens with one (SentencePiece run on each text between
    // special tokens, as the vocabularies converted the older way do). Without it only the
    // start of a text that does not open with a special token gets one.
    bool prefixEachText = false;

    // How the text is prepared before merging, as the vocabulary's own tokenizer file says it
    // (the "normalizer" and "pre_tokenizer" objects of a tokenizer.json; "null" for none).
    // `hasPipeline`: the record is there; then the text is normalized and split by it alone
    // (no cut at line feeds, no built-in split), and the fields below apply.
    bool hasPipeline = false;
    std::string normalizer;
    std::string preTokenizer;
    // -1: the merge list decides the style (as without a record); 0 whitespace markers; 1 byte
    // level.
    int8_t byteLevel = -1;
    bool byteFallback = false;  // a character that is no token is spelled in "<0xHH>" tokens
    bool fuseUnknown = false;   // unknown characters side by side give one unknown id
    bool ignoreMerges = false;  // a piece that is itself a token is taken whole
    // Added tokens matched before splitting beside the special ones (ids), and those that take
    // the whitespace on their left or right with them.
    std::vector<int32_t> addedTokens;
    std::vector<int32_t> leftStrip;
    std::vector<int32_t> rightStrip;

    // The model's own rule for the beginning and end of a text: -1 not recorded (a BOS id goes
    // first, no EOS id last), 0 no, 1 yes.
    int8_t addBos = -1;
    int8_t addEos = -1;
};

// Container metadata of the tokenizer model. "tokenizer.kind" is a string, "sentencepiece" or
// "bpe"; "tokenizer.add_space_prefix" a u32 (0 or 1), read with "sentencepiece" only and 1 when
// absent. A container without "tokenizer.kind" encodes as before these keys existed.
constexpr const char* kTokenizerKindKey = "tokenizer.kind";
constexpr const char* kAddSpacePrefixKey = "tokenizer.add_space_prefix";
// u32 (0 or 1), read with "sentencepiece" only; absent means 0.
constexpr const char* kPrefixEachTextKey = "tokenizer.prefix_each_text";
constexpr const char* kKindSentencePiece = "sentencepiece";
constexpr const char* kKindBpe = "bpe";
// The text pipeline: JSON strings, and u32 flags (0 or 1). The pre-tokenizer key marks the
// record: without it the other pipeline keys are not read.
constexpr const char* kNormalizerKey = "tokenizer.normalizer";
constexpr const char* kPreTokenizerKey = "tokenizer.pre_tokenizer";
constexpr const char* kByteLevelKey = "tokenizer.byte_level";
constexpr const char* kByteFallbackKey = "tokenizer.byte_fallback";
constexpr const char* kFuseUnknownKey = "tokenizer.fuse_unk";
constexpr const char* kIgnoreMergesKey = "tokenizer.ignore_merges";
// u32 arrays of token ids.
constexpr const char* kAddedTokensKey = "tokenizer.added_tokens";
constexpr const char* kLeftStripKey = "tokenizer.lstrip_tokens";
constexpr const char* kRightStripKey = "tokenizer.rstrip_tokens";
// u32 (0 or 1) each; "model.add_bos" is the earlier spelling of the first.
constexpr const char* kAddBosKey = "tokenizer.add_bos";
constexpr const char* kAddEosKey = "tokenizer.add_eos";
constexpr const char* kLegacyAddBosKey = "model.add_bos";

// Writes the record of `model` (nothing for an unstated kind).
Status writeTokenizerModel(QEL2Writer& w, const TokenizerModel& model);
// Reads the record of an open container; an unknown kind counts as unstated.
TokenizerModel readTokenizerModel(const QELLoader& loader);
// Builds the record's text pipeline as load() does: a failure for a record the tokenizer would
// refuse (a pattern that does not compile, JSON that does not parse); `unknown`, when given,
// names the steps it leaves out (comma-separated).
Status checkTokenizerModel(const TokenizerModel& model, std::string* unknown);

// The largest vocabulary a tokenizer takes: tokens (and merges) in number, and the bytes of
// their texts together. Memory grows with the vocabulary: besides the texts, about 50 bytes a
// token and 200 a merge.
constexpr size_t kMaxVocabularyTokens = size_t(1) << 22;
constexpr size_t kMaxVocabularyBytes = size_t(256) << 20;
// The special and added tokens matched before splitting: at most this many bytes of text.
constexpr size_t kMaxMatchedTokenBytes = size_t(4) << 20;
// Whether load() takes a vocabulary of this size: the one-line refusal when it does not.
Status checkTokenizerData(const TokenizerData& data);

// A GGUF vocabulary's pre-tokenizer name and the splitting it stands for, as a pre-tokenizer
// in the Hugging Face "pre_tokenizer" JSON form; `ignoreMerges`: a word that is itself in the
// vocabulary is taken whole; `normalizer`: the family's normalizer in the same JSON form
// (nullptr: none), which a GGUF file does not carry.
struct NamedPreTokenizer {
    const char* name;
    const char* json;
    bool ignoreMerges;
    const char* normalizer;
};
// The entry of `name`, or nullptr for a name the table does not know.
const NamedPreTokenizer* findNamedPreTokenizer(std::string_view name);

namespace textpipe {
class Pipeline;
}
class SpecialMatcher;

class Tokenizer {
  public:
    Tokenizer() = default;

    Status load(TokenizerData data, TokenizerModel model = TokenizerModel());
    bool valid() const { return !data_.tokens.empty(); }
    const TokenizerData& data() const { return data_; }

    // `addBos`: the BOS id goes first, unless the text itself begins with it (one BOS at most).
    Status encode(const std::string& text, std::vector<int32_t>& out, bool addBos) const;
    // A text as the model reads it: the BOS and EOS ids as its record says (a BOS only when
    // `startsSequence`, an EOS only when `endsInput`).
    Status encodeInput(const std::string& text, std::vector<int32_t>& out, bool startsSequence,
                       bool endsInput) const;
    bool addsBos() const { return model_.addBos != 0; }
    bool addsEos() const { return model_.addEos == 1; }
    // `textStart`: the ids begin a text (a reply, a whole prompt). With the space prefix on, the
    // one marker the prefix stands for is then dropped from the first token after a leading
    // BOS id. Pass false for ids that continue text already decoded.
    Status decode(const std::vector<int32_t>& ids, std::string& out, bool textStart = true) const;
    int32_t tokenToId(const std::string& token) const;
    Status tokenToString(int32_t id, std::string& out) const;

    int32_t bos() const { return data_.bosId; }
    int32_t eos() const { return data_.eosId; }
    int32_t unk() const { return data_.unkId; }

    bool byteLevel() const { return gpt2Style_; }
    const TokenizerModel& model() const { return model_; }
    // True when pieces are joined by score (SentencePiece kind, scores and no merge list).
    bool joinsByScore() const { return byScore_; }
    // Special tokens in matching order: longest first, then by bytes.
    const std::vector<std::pair<std::string, int32_t>>& specials() const { return specials_; }

    // Rank of a merge text, -1 when it is no merge.
    int32_t mergeRank(const std::string& merge) const;

  private:
    Status buildIndexes();
    void escapeWhitespace(std::string& text) const;
    void unescapeWhitespace(std::string& text) const;
    Status tokenizeSegment(std::string_view segment, std::vector<int32_t>& out) const;
    Status tokenizePlain(std::string_view text, std::vector<int32_t>& out) const;
    Status tokenizeBpe(std::string_view word, std::vector<int32_t>& out) const;
    // Encoding by the recorded pipeline: added tokens, then each text between them normalized,
    // split and merged.
    Status encodePipeline(std::string_view text, std::vector<int32_t>& out) const;
    void encodePiece(std::string_view piece, std::vector<int32_t>& out) const;
    // Merges the symbols of one word; `syms` holds (offset, length, symbol id) per symbol.
    void appendIds(std::string_view word, std::vector<int32_t>& out) const;
    // Joins the characters of `text` by piece score; byte pieces or the unknown id for the rest.
    void joinByScore(std::string_view text, std::vector<int32_t>& out) const;
    // An ordinary token whose text begins with U+2581 (its decoded text begins with a space).
    bool startsWithMarker(size_t id) const;
    // For each position of `s` the special token (index into specials_) that begins there, the
    // longest of them, or -1.
    void findSpecials(std::string_view s, std::vector<int32_t>& at) const;
    // Emits the ids of a symbol that is no token: its characters one by one, each as a token,
    // in byte tokens (with byte fallback) or as the unknown id.
    void appendCharacters(std::string_view text, bool& lastUnknown,
                          std::vector<int32_t>& out) const;

    bool gpt2Style_ = false;
    bool byScore_ = false;
    std::shared_ptr<const textpipe::Pipeline> pipeline_;  // null without a record
    std::vector<uint8_t> strip_;  // per token: 1 takes left whitespace, 2 right (pipeline only)
    bool prefix_ = false;
    TokenizerModel model_;
    TokenizerData data_;
    // The lowest index of each distinct text of a list, by the text: open addressing over
    // indexes into the list, with a tag of the hash beside each, so that the texts are not
    // stored twice.
    class TextIndex {
      public:
        void build(const std::vector<std::string>& texts);
        // Adds the last text of `texts` (not yet in the index) under its index.
        void add(const std::vector<std::string>& texts);
        int32_t find(const std::vector<std::string>& texts, std::string_view s) const;

      private:
        struct Slot {
            uint32_t tag;
            int32_t index;  // -1: empty
        };
        void reset(size_t count);
        // Puts text `i` in its slot unless an equal text is there already.
        void place(const std::vector<std::string>& texts, size_t i);
        std::vector<Slot> slots_;
        size_t mask_ = 0;
        size_t count_ = 0;
    };
    TextIndex tokenIndex_;  // over data_.tokens
    TextIndex mergeIndex_;  // over data_.merges
    std::vector<std::pair<std::string, int32_t>> specials_;

    // Merge index by symbol: every text that takes part in a merge gets a symbol id; a pair of
    // symbol ids maps to the merge's rank and the id of the merged text.
    struct PairInfo {
        int32_t rank;
        int32_t merged;
    };
    // Open-addressing table from a pair of symbol ids to its merge; the hot lookup of encoding.
    class PairTable {
      public:
        void clear() { slots_.clear(); }
        void build(const std::vector<std::pair<uint64_t, PairInfo>>& entries);
        const PairInfo* find(uint64_t key) const {
            if (slots_.empty()) return nullptr;
            for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask_) {
                const Slot& s = slots_[i];
                if (s.key == key) return &s.info;
                if (s.key == kEmpty) return nullptr;
            }
        }

      private:
        static constexpr uint64_t kEmpty = ~0ull;
        struct Slot {
            uint64_t key;
            PairInfo info;
        };
        std::vector<Slot> slots_;
        size_t mask_ = 0;
        unsigned shift_ = 0;
    };
    std::vector<std::string> symTexts_;
    TextIndex symIndex_;             // over symTexts_
    std::vector<int32_t> symToken_;  // token id of each symbol, or -1
    PairTable pairs_;
    // Pieces that joining may produce, by text, with their scores (SentencePiece kind): open
    // addressing keyed by the text's first eight bytes, length and hash, so that most lookups
    // touch one slot and no string.
    class PieceTable {
      public:
        struct Key {
            uint64_t head;  // the first (up to) eight bytes, zero-padded
            uint32_t hash;
            uint32_t len;
        };
        static Key keyOf(const char* p, size_t n);
        struct Hit {
            int32_t id;
            float score;
        };
        void build(const std::vector<std::string>& tokens, const std::vector<float>& scores,
                   const std::vector<bool>& joinable);
        void clear() {
            slots_.clear();
            pairBits_.clear();
        }
        // The piece spelled by p[0, k.len), or nullptr; `tokens` is the list it was built from.
        const Hit* find(const std::vector<std::string>& tokens, const char* p, const Key& k) const;
        // False when the two characters of `k` stand side by side in no piece (true may be a
        // false alarm: the pairs are kept as bits of their hashes).
        bool mayJoin(const Key& k) const {
            const size_t h = k.hash & pairMask_;
            return !pairBits_.empty() && ((pairBits_[h >> 6] >> (h & 63)) & 1);
        }

      private:
        struct Slot {
            uint64_t head;
            uint32_t hash;
            uint32_t len;
            Hit hit;  // id -1: empty
        };
        std::vector<Slot> slots_;
        std::vector<uint64_t> pairBits_;
        size_t mask_ = 0;
        size_t pairMask_ = 0;
    };
    PieceTable pieces_;
    int32_t byteToken_[256];                         // id of the "<0xHH>" piece of each byte, or -1
    int32_t asciiSym_[128];                          // symbol ids of one-byte symbols
    int32_t byteSym_[256];                           // byte-level: symbol id of each byte
    std::string byteChar_[256];                      // byte-level: each byte's character
    std::shared_ptr<const SpecialMatcher> matcher_;  // over specials_
    // Decoded text of each ordinary token (markers turned back into what they stand for).
    std::vector<std::string> decoded_;
};

void escapeWhitespace(std::string& text);
void unescapeWhitespace(std::string& text);

// Pre-tokenizer of the byte-level style: cuts text into word-like pieces.
void preTokenizeGpt2(std::string_view text, std::vector<std::string_view>& pieces);

// The tokenizer blob ("qel-tokenizer-v1").
constexpr const char* kTokenizerBlobFormat = "qel-tokenizer-v1";

namespace tokcodec {

bool getStr(const uint8_t* data, size_t size, size_t& pos, std::string& out);
bool decodeBlob(const uint8_t* data, size_t size, TokenizerData& out);

}  // namespace tokcodec

}  // namespace qor

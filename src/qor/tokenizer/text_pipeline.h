// Normalizers and pre-tokenizers given as data: the "normalizer" and "pre_tokenizer" objects of
// a tokenizer.json, compiled once per vocabulary. Regular expressions run on PCRE2 (Unicode
// classes over the whole code space, JIT-compiled); normalization forms come from utf8proc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/base/status.h"

namespace qor::textpipe {

// One piece of the text: a byte range of the buffer it was cut from.
struct Piece {
    uint32_t off;
    uint32_t len;
};

class Regex;

// The bounds a record cannot move. Normalizing (and the text-changing split steps) makes at
// most kMaxGrowth times the input plus kMaxGrowth bytes, so a prompt cut at added tokens grows
// at most kMaxGrowth * 2 times; a record whose steps could make more is refused. Pattern
// matching over a text of n bytes may take kMatchPerByte * n + kMatchBase steps of the regex
// engine in all, and each match at most kJitStackBytes of stack.
constexpr double kMaxGrowth = 128;
constexpr uint64_t kMatchPerByte = 256;
constexpr uint64_t kMatchBase = 16384;
constexpr size_t kJitStackBytes = size_t(8) << 20;

// What pattern matching may still spend on the text at hand.
struct MatchBudget {
    uint64_t left;
    static MatchBudget forText(size_t bytes) { return {kMatchBase + kMatchPerByte * bytes}; }
};

// Where the whitespace (Unicode White_Space) that ends s[0, end) begins, and where the
// whitespace that begins s[start, ...) ends.
size_t spaceRunBefore(std::string_view s, size_t end);
size_t spaceRunAfter(std::string_view s, size_t start);

class Pipeline {
  public:
    Pipeline();
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Builds both stages from their JSON texts; an empty text or "null" is no stage. Kinds the
    // pipeline does not know are left out and named in `unknown` (comma-separated) when given.
    Status build(std::string_view normalizerJson, std::string_view preTokenizerJson,
                 std::string* unknown = nullptr);

    // Applies the normalizer to `text` in place; fails only when a pattern runs out of its
    // budget (the message names it).
    Status normalize(std::string& text) const;
    // Cuts `text` into pieces. `first`: the text begins the whole input (a prefix that goes only
    // in front of the input's first word looks at it). Steps that change the text (space
    // markers, a prefix space) rewrite `text`; the pieces are ranges of its final state. Steps
    // after a byte-level step see the text as byte characters, as they would in the
    // vocabulary's own tokenizer. Fails as normalize() does.
    Status split(std::string& text, bool first, std::vector<Piece>& pieces) const;

    bool hasNormalizer() const { return !norm_.empty(); }
    bool hasPreTokenizer() const { return !pre_.empty(); }
    // A byte-level step maps the text's bytes to the byte characters.
    bool byteLevel() const { return byteLevel_; }
    // A step puts U+2581 in front of the text (a Prepend normalizer of it or a Metaspace step
    // that prepends): decoding drops that marker from the first token.
    bool prependsMarker() const { return prependsMarker_; }

    struct NormStep;
    struct PreStep;

  private:
    std::vector<NormStep> norm_;
    std::vector<PreStep> pre_;
    bool byteLevel_ = false;
    bool prependsMarker_ = false;
    size_t byteLevelStep_ = SIZE_MAX;  // index of the first byte-level step followed by others
};

}  // namespace qor::textpipe

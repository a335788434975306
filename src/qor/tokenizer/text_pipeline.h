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

    // Applies the normalizer to `text` in place.
    void normalize(std::string& text) const;
    // Cuts `text` into pieces. `first`: the text begins the whole input (a prefix that goes only
    // in front of the input's first word looks at it). Steps that change the text (space
    // markers, a prefix space) rewrite `text`; the pieces are ranges of its final state.
    void split(std::string& text, bool first, std::vector<Piece>& pieces) const;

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
};

}  // namespace qor::textpipe

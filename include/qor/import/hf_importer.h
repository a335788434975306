// The description of a Hugging Face model directory: "config.json", the tokenizer
// ("tokenizer.json", else "tokenizer.model") and the extras beside them
// ("tokenizer_config.json", "special_tokens_map.json", "generation_config.json"), turned into
// container metadata and the tokenizer section. Weight files are not touched here.
// Messages begin "hf: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/base/status.h"
#include "qor/container/qel2_writer.h"
#include "qor/kernels/nn.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor {

// Hyper-parameters of "config.json". Zero (or empty) means not stated; integers are kept as
// read, so a negative JSON integer is stored in two's complement.
struct HfConfig {
    std::string architecture;  // "model_type", else "architectures"[0], normalised
    std::string name;          // "_name_or_path", else the architecture as found
    uint64_t hiddenSize = 0;
    uint64_t numLayers = 0;
    uint64_t numHeads = 0;
    uint64_t numKvHeads = 0;
    uint64_t intermediateSize = 0;
    uint64_t vocabSize = 0;  // "vocab_size", else the token count
    uint64_t contextLength = 0;
    float ropeTheta = 0;
    float rmsNormEps = 0;
    float logitSoftcap = 0;  // "final_logit_softcapping", overridden by "attn_logit_softcapping"
    uint64_t keyLength = 0;  // "head_dim", overridden by "key_length"
    uint64_t keyLengthSwa = 0;
    uint64_t perLayerInputLength = 0;
    uint64_t sharedKvLayers = 0;
    uint64_t slidingWindow = 0;
    std::vector<uint8_t> swaPattern;
    ops::RopeScalingParams ropeScaling;  // "rope_scaling"; None when absent or "default"
};

class HfImporter {
  public:
    // Reads the directory. Fails only for "config.json"; a tokenizer that cannot be read is
    // recorded in tokenizerStatus() (the importer refuses such a directory, an inspection
    // does not care).
    Status open(const std::string& dir);
    // Appends the metadata items; requires a successful open.
    Status applyMeta(QEL2Writer& w) const;
    // Whether the sizes of "config.json" agree with the converted tensors in `w`: a layer count
    // with its layers present, a vocabulary the embedding holds, head counts
    // that divide the attention projections. Run before the container is written.
    Status checkAgainstTensors(const QEL2Writer& w) const;

    const HfConfig& config() const { return cfg_; }
    const TokenizerData& tokenizer() const { return tokenizer_; }
    // Ok when a tokenizer with at least one token was read; otherwise the reader's failure.
    const Status& tokenizerStatus() const { return tokenizerStatus_; }
    // -1 when "tokenizer_config.json" does not state "add_bos_token".
    int32_t addBos() const { return addBos_; }
    // A scored, merge-less (SentencePiece) vocabulary, and whether its normaliser prepends a
    // space (-1: not stated).
    bool sentencePiece() const { return sentencePiece_; }
    int32_t addSpacePrefix() const { return addSpacePrefix_; }
    // What the runtime's tokenizer needs beside the vocabulary: the text pipeline of a
    // byte-pair tokenizer.json, the BOS/EOS rules (of "tokenizer_config.json", else of the
    // post-processor's template).
    const TokenizerModel& tokenizerModel() const { return tokModel_; }
    // Steps of the tokenizer file that the runtime leaves out (comma-separated; empty: none).
    const std::string& tokenizerWarning() const { return tokWarning_; }

    // Largest file any reader takes into memory.
    static constexpr uint64_t kMaxFile = uint64_t(1) << 30;
    // Ids past the model vocabulary that added tokens may extend it by.
    static constexpr uint64_t kMaxExtension = uint64_t(1) << 20;

  private:
    Status parseConfig(const std::string& dir);
    Status parseTokenizerJson(const std::string& path);
    Status parseTokenizerModel(const std::string& path);
    void parseExtras(const std::string& dir);
    // Special ids from "config.json": all four, overriding the tokenizer file's, when
    // `fromConfigFirst`; else only the beginning and end ids the file left unset. Then those
    // two from "generation_config.json" when still unset.
    void fillSpecialIds(TokenizerData& t, bool fromConfigFirst) const;
    void applyTokenizerKindMeta(QEL2Writer& w) const;

    std::string tokenizerConfigJson_;
    std::string specialTokensMapJson_;
    std::string generationConfigJson_;
    int32_t addBos_ = -1;
    int32_t addEos_ = -1;
    HfConfig cfg_;
    TokenizerData tokenizer_;
    Status tokenizerStatus_;
    bool sentencePiece_ = false;
    int32_t addSpacePrefix_ = -1;
    TokenizerModel tokModel_;
    std::string tokWarning_;
    json::Value config_;
    std::string dir_;
    bool opened_ = false;
};

}  // namespace qor

// Encoding speed: 1 MiB of mixed English, code and non-ASCII text, as many lines and as one
// line, through a 32,000-entry byte-level vocabulary (merges by rank) and 32,000-piece
// SentencePiece vocabularies (joins by score, space prefix on), with pieces within words and
// with pieces across words; the byte-level vocabulary also with the recorded splits of common
// families (the GPT-2, Llama-3 and Qwen2 patterns). Reports MB/s (bytes_per_second).
#include <benchmark/benchmark.h>

#include "qor/tokenizer/tokenizer.h"
#include "text_fixtures.h"

namespace {

const qor::Tokenizer& vocab() {
    static const qor::Tokenizer t = [] {
        qor::Tokenizer tk;
        tk.load(qel::fixtures::syntheticBpeVocab(32000));
        return tk;
    }();
    return t;
}

const qor::Tokenizer& sentencePiece(bool acrossWords) {
    auto make = [](bool across) {
        qor::Tokenizer tk;
        qor::TokenizerModel model;
        model.kind = qor::TokenizerKind::SentencePiece;
        model.addSpacePrefix = true;
        tk.load(qel::fixtures::syntheticSentencePieceVocab(32000, 7, across), model);
        return tk;
    };
    static const qor::Tokenizer words = make(false), across = make(true);
    return acrossWords ? across : words;
}

// The byte-level vocabulary with the recorded split of a named family.
const qor::Tokenizer& vocabSplitAs(const char* name) {
    auto make = [](const char* n) {
        qor::Tokenizer tk;
        const qor::NamedPreTokenizer* named = qor::findNamedPreTokenizer(n);
        qor::TokenizerModel model;
        model.kind = qor::TokenizerKind::Bpe;
        model.hasPipeline = named != nullptr;
        model.preTokenizer = named ? named->json : "";
        model.normalizer = named && named->normalizer ? named->normalizer : "";
        model.byteLevel = 1;
        model.ignoreMerges = named && named->ignoreMerges;
        tk.load(qel::fixtures::syntheticBpeVocab(32000), model);
        return tk;
    };
    static const qor::Tokenizer gpt2 = make("gpt-2"), llama3 = make("llama-bpe"),
                                qwen2 = make("qwen2");
    const std::string n = name;
    return n == "gpt-2" ? gpt2 : n == "llama-bpe" ? llama3 : qwen2;
}

void run(benchmark::State& state, const qor::Tokenizer& t, bool oneLine) {
    const std::string text = qel::fixtures::mixedText(1 << 20, oneLine);
    std::vector<int32_t> ids;
    for (auto _ : state) {
        t.encode(text, ids, false);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["tokens"] = double(ids.size());
}

void encode(benchmark::State& state, bool oneLine) {
    run(state, vocab(), oneLine);
}

void encodeSplit(benchmark::State& state, const char* name, bool oneLine) {
    run(state, vocabSplitAs(name), oneLine);
}

void encodeSentencePiece(benchmark::State& state, bool oneLine, bool acrossWords) {
    run(state, sentencePiece(acrossWords), oneLine);
}

void decode(benchmark::State& state) {
    const qor::Tokenizer& t = vocab();
    std::vector<int32_t> ids;
    t.encode(qel::fixtures::mixedText(1 << 20, false), ids, false);
    std::string out;
    for (auto _ : state) {
        t.decode(ids, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

BENCHMARK_CAPTURE(encode, lines, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, one_line, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSplit, gpt2_lines, "gpt-2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSplit, gpt2_one_line, "gpt-2", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSplit, llama3_lines, "llama-bpe", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSplit, qwen2_lines, "qwen2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSentencePiece, lines, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSentencePiece, one_line, true, false)->Unit(benchmark::kMillisecond);
// Pieces that run across words: no cut between words, one queue per line.
BENCHMARK_CAPTURE(encodeSentencePiece, lines_across_words, false, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeSentencePiece, one_line_across_words, true, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

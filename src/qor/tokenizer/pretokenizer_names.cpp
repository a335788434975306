// The pre-tokenizer names of GGUF byte-level vocabularies ("tokenizer.ggml.pre"), each with the
// splitting it stands for, written as the "pre_tokenizer" object of the family's own
// tokenizer.json. Names whose families split alike share one constant, so that the sharing is
// visible here and nowhere else.
//
// Inside the JSON text a regex backslash is doubled (`\\p{L}` is the regex `\p{L}`), while a
// single `\r`, `\n` or `\uXXXX` is a JSON escape that puts that character itself into the regex.
#include <cstddef>
#include <string_view>

#include "qor/tokenizer/tokenizer.h"

namespace qor {
namespace {

// GPT-2: the byte-level regex alone (`use_regex`); "default" names the same splitting.
// GPT-NeoX-20B carries the same object; its vocabulary went on to MPT and, extended, to OLMo.
constexpr const char* kGpt2 =
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";

// StarCoder, Refact and Command-R: every digit on its own, then the GPT-2 regex.
constexpr const char* kDigitsThenGpt2 =
    R"({"type":"Sequence","pretokenizers":[)"
    R"({"type":"Digits","individual_digits":true},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true}]})";

// Falcon: punctuation runs first, then the GPT-2 regex, then runs of digits, each cut into threes.
// The digit steps come after the byte-level one and so see byte characters: the last byte of
// "Â½" (U+00BD) is itself a number there.
constexpr const char* kFalcon =
    R"({"type":"Sequence","pretokenizers":[)"
    R"({"type":"Punctuation","behavior":"Contiguous"},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},)"
    R"({"type":"Digits","individual_digits":false},)"
    R"({"type":"Split","pattern":{"Regex":"[0-9][0-9][0-9]"},"behavior":"Isolated","invert":false})"
    R"(]})";

// Llama 3: contractions in either case, letters with one leading non-letter, numbers of up to
// three digits, punctuation with its line breaks.
constexpr const char* kLlama3 =
    R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3})"
    R"(| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)"
    R"("},"behavior":"Isolated","invert":false},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";

// Qwen (1.5 onwards): the Llama 3 regex with one digit per piece.
constexpr const char* kQwen2 =
    R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N})"
    R"(| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)"
    R"("},"behavior":"Isolated","invert":false},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false}]})";

// DeepSeek Coder: line breaks, letter runs, punctuation runs, CJK runs (U+4E00-U+9FA5,
// U+0800-U+4E00, U+AC00-U+D7FF), then every digit on its own.
constexpr const char* kDeepseekCoder =
    R"({"type":"Sequence","pretokenizers":[)"
    R"({"type":"Split","pattern":{"Regex":"[\r\n]"},"behavior":"Isolated","invert":false},)"
    R"({"type":"Split","pattern":{"Regex":"\\s?\\p{L}+"},"behavior":"Isolated","invert":false},)"
    R"({"type":"Split","pattern":{"Regex":"\\s?\\p{P}+"},"behavior":"Isolated","invert":false},)"
    R"({"type":"Split","pattern":{"Regex":"[\u4e00-\u9fa5\u0800-\u4e00\uac00-\ud7ff]+"},)"
    R"("behavior":"Isolated","invert":false},)"
    R"({"type":"Digits","individual_digits":true},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";

// DeepSeek LLM: line breaks, Latin, Greek, Cyrillic and other cased letter runs, ASCII and
// full-width punctuation runs, trailing whitespace, CJK runs, number runs, each isolated.
constexpr const char* kDeepseekLlm =
    R"j({"type":"Sequence","pretokenizers":[)j"
    R"j({"type":"Split","pattern":{"Regex":"[\r\n]"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"Split","pattern":{"Regex":"\\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-ՖႠ-ჅᎠ-Ᏽᏸ-ᏽᲐ-ᲺᲽ-Ჿᴀ-ᴫᵫ-ᵷᵹ-ᶚḀ-ἕἘ-Ἕἠ-ὅὈ-Ὅὐ-ὗὙὛὝὟ-ώᾀ-ᾴᾶ-ᾼιῂ-ῄῆ-ῌῐ-ΐῖ-Ίῠ-Ῥῲ-ῴῶ-ῼℂℇℊ-ℓℕℙ-ℝℤΩℨK-ℭℯ-ℴℹℼ-ℿⅅ-ⅉⅎↃↄⰀ-ⱻⱾ-ⳤⳫ-ⳮⳲⳳꙀ-ꙭꚀ-ꚛꜢ-ꝯꝱ-ꞇꞋ-ꞎꭰ-ꮿﬀ-ﬆﬓ-ﬗＡ-Ｚａ-ｚ𐐀-𐑏𐒰-𐓓𐓘-𐓻𐲀-𐲲𐳀-𐳲𑢠-𑣟𞤀-𞥃]+"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"Split","pattern":{"Regex":"\\s?[!-/:-~！-／：-～‘-‟　-。]+"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"Split","pattern":{"Regex":"\\s+$"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"Split","pattern":{"Regex":"[一-龥ࠀ-一가-퟿]+"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"Split","pattern":{"Regex":"\\p{N}+"},"behavior":"Isolated","invert":false},)j"
    R"j({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})j";

// DeepSeek V3: numbers of up to three digits, Han and kana runs (U+4E00-U+9FA5, U+3040-U+309F,
// U+30A0-U+30FF), then words with an optional ASCII punctuation mark in front.
constexpr const char* kDeepseekV3 =
    R"({"type":"Sequence","pretokenizers":[)"
    R"({"type":"Split","pattern":{"Regex":"\\p{N}{1,3}"},"behavior":"Isolated","invert":false},)"
    R"({"type":"Split","pattern":{"Regex":"[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+"},)"
    R"("behavior":"Isolated","invert":false},)"
    R"({"type":"Split","pattern":{"Regex":")"
    R"([!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+)"
    R"(|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*)"
    R"(|\\s*[\r\n]+|\\s+(?!\\S)|\\s+)"
    R"("},"behavior":"Isolated","invert":false},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";

// GPT-4o (o200k): words cut where lower case turns to upper case, contractions attached,
// numbers of up to three digits. The family writes the regex as the pieces to keep
// (`invert`), dropping nothing since the alternatives cover every character.
constexpr const char* kGpt4o =
    R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")"
    R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)"
    R"("},"behavior":"Removed","invert":true},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";

// Mistral's Tekken (Mistral NeMo): the case-aware words of o200k without contractions, and one
// digit per piece.
constexpr const char* kTekken =
    R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":")"
    R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+)"
    R"(|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*)"
    R"(|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)"
    R"("},"behavior":"Isolated","invert":false},)"
    R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})";

// Sorted by name (checked below), so that a name is in the table at most once.
// The text normalizer the Qwen2 family puts before its split.
constexpr const char* kNfc = R"({"type":"NFC"})";

constexpr NamedPreTokenizer kTable[] = {
    {"command-r", kDigitsThenGpt2, false, nullptr},
    {"deepseek-coder", kDeepseekCoder, false, nullptr},
    {"deepseek-llm", kDeepseekLlm, false, nullptr},
    {"deepseek-v3", kDeepseekV3, false, nullptr},
    {"default", kGpt2, false, nullptr},
    {"falcon", kFalcon, false, nullptr},
    {"gpt-2", kGpt2, false, nullptr},
    {"gpt-4o", kGpt4o, false, nullptr},
    {"llama-bpe", kLlama3, true, nullptr},
    {"mpt", kGpt2, false, nullptr},
    {"olmo", kGpt2, false, nullptr},
    {"qwen2", kQwen2, false, kNfc},
    {"refact", kDigitsThenGpt2, false, nullptr},
    {"starcoder", kDigitsThenGpt2, false, nullptr},
    {"tekken", kTekken, true, nullptr},
};

constexpr bool sortedUnique() {
    for (size_t i = 1; i < sizeof(kTable) / sizeof(kTable[0]); ++i) {
        if (!(std::string_view(kTable[i - 1].name) < std::string_view(kTable[i].name)))
            return false;
    }
    return true;
}
static_assert(sortedUnique(), "pre-tokenizer names must be sorted and unique");

}  // namespace

const NamedPreTokenizer* findNamedPreTokenizer(std::string_view name) {
    for (const NamedPreTokenizer& e : kTable) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

}  // namespace qor

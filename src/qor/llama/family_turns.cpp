// The chat turn of the Llama-shaped families: one user message and the opening of the answer,
// and the token that ends the answer.
#include <string>

#include "qor/llama/llama_runtime.h"

namespace qor {

namespace {

std::string textOf(const Tokenizer& tok, int id) {
    std::string s;
    if (id >= 0 && tok.tokenToString(id, s).ok()) return s;
    return "";
}

bool has(const std::string& t, const char* s) {
    return t.find(s) != std::string::npos;
}

bool inVocab(const Tokenizer& tok, std::initializer_list<const char*> markers) {
    for (const char* m : markers)
        if (tok.tokenToId(m) < 0) return false;
    return true;
}

// Whether the vocabulary has the special tokens a format is built from. The user-tag and
// bracket markers read as plain text as well, so they need none.
bool markersPresent(const Tokenizer& tok, TurnFormat f) {
    switch (f) {
        case TurnFormat::TurnMarker:
            return inVocab(tok, {"<|im_start|>", "<|im_end|>"});
        case TurnFormat::Header:
            return inVocab(tok, {"<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"});
        case TurnFormat::UserTag:
        case TurnFormat::Bracket:
        case TurnFormat::Plain:
            return true;
        default:
            return false;
    }
}

// The format a chat template names by its markers; Plain when it names none we know.
TurnFormat templateFormat(const std::string& t) {
    if (has(t, "<|user|>")) return TurnFormat::UserTag;
    if (has(t, "im_start")) return TurnFormat::TurnMarker;
    if (has(t, "[INST]") || has(t, "inst") || has(t, "[/INST]")) return TurnFormat::Bracket;
    if (has(t, "start_header_id")) return TurnFormat::Header;
    return TurnFormat::Plain;
}

int validId(const Tokenizer& tok, int id) {
    return id >= 0 && size_t(id) < tok.data().tokens.size() ? id : -1;
}

}  // namespace

TurnFormat chooseTurnFormat(const ArchRow* row, const Tokenizer& tok, bool* unknownTemplate) {
    if (unknownTemplate) *unknownTemplate = false;
    const std::string& t = tok.data().chatTemplate;
    if (!t.empty()) {
        const TurnFormat f = templateFormat(t);
        if (unknownTemplate) *unknownTemplate = f == TurnFormat::Plain;
        return markersPresent(tok, f) ? f : TurnFormat::Plain;
    }
    const TurnFormat family =
        row && row->runtime == ArchRuntime::Llama ? row->turns : TurnFormat::Header;
    for (TurnFormat f : {family, TurnFormat::Header, TurnFormat::TurnMarker})
        if (f != TurnFormat::Plain && markersPresent(tok, f)) return f;
    return TurnFormat::Plain;
}

void formatTurnText(TurnFormat format, const Tokenizer& tok, const std::string& user, bool first,
                    std::string& out, int& stopToken, const std::string& system) {
    const int eos = tok.eos();
    // The encoding puts the BOS id at the start of the context when the model's record asks
    // for it; only otherwise does the first turn carry the BOS text itself.
    const std::string bos = first && !tok.addsBos() ? textOf(tok, tok.bos()) : std::string();
    const bool sys = first && !system.empty();
    switch (format) {
        case TurnFormat::UserTag:
            out = (sys ? "<|system|>\n" + system + textOf(tok, eos) : std::string()) +
                  "<|user|>\n" + user + textOf(tok, eos) + "<|assistant|>\n";
            stopToken = validId(tok, eos);
            break;
        case TurnFormat::TurnMarker:
            out = (sys ? "<|im_start|>system\n" + system + "<|im_end|>\n" : std::string()) +
                  "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
            stopToken = tok.tokenToId("<|im_end|>");
            break;
        case TurnFormat::Bracket:
            out = bos + "[INST] " +
                  (sys ? "<<SYS>>\n" + system + "\n<</SYS>>\n\n" : std::string()) + user +
                  " [/INST]";
            stopToken = eos;
            break;
        case TurnFormat::Header:
            out = bos +
                  (sys ? "<|start_header_id|>system<|end_header_id|>\n\n" + system + "<|eot_id|>"
                       : std::string()) +
                  "<|start_header_id|>user<|end_header_id|>\n\n" + user +
                  "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
            stopToken = tok.tokenToId("<|eot_id|>");
            break;
        default:
            out = std::string(first ? "" : "\n") + (sys ? "System: " + system + "\n" : "") +
                  "User: " + user + "\nAssistant:";
            stopToken = validId(tok, eos);
            break;
    }
}

Status LlamaRuntime::formatTurn(const Tokenizer& tok, const std::string& user, bool first,
                                std::string& out, int& stopToken) const {
    formatTurnText(chooseTurnFormat(row_, tok), tok, user, first, out, stopToken, system_);
    return Status::success();
}

std::string LlamaRuntime::turnNotice(const Tokenizer& tok) const {
    bool unknown = false;
    chooseTurnFormat(row_, tok, &unknown);
    if (!unknown) return "";
    return "chat: the model's chat template matches no built-in turn format; using plain "
           "\"User:\"/\"Assistant:\" turns";
}

}  // namespace qor

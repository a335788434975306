// The chat turn of each model family: one user message and the opening of the answer, and the
// token that ends the answer.
#include <string>

#include "qor/llama/llama_runtime.h"

namespace qor {

namespace {

std::string textOf(const Tokenizer& tok, int id) {
    std::string s;
    if (id >= 0 && tok.tokenToString(id, s).ok()) return s;
    return "";
}

void turnMarker(const Tokenizer& tok, const std::string& user, std::string& out, int& stop) {
    out = "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
    stop = tok.tokenToId("<|im_end|>");
}

}  // namespace

Status LlamaRuntime::formatTurn(const Tokenizer& tok, const std::string& user, bool first,
                                std::string& out, int& stopToken) const {
    const std::string& t = tok.data().chatTemplate;
    const int eos = tok.eos();
    if (t.find("<|user|>") != std::string::npos) {
        out = "<|user|>\n" + user + textOf(tok, eos) + "<|assistant|>\n";
        stopToken = eos >= 0 && size_t(eos) < tok.data().tokens.size() ? eos : -1;
    } else if (t.find("im_start") != std::string::npos) {
        turnMarker(tok, user, out, stopToken);
    } else if (t.find("[INST]") != std::string::npos || t.find("inst") != std::string::npos ||
               t.find("[/INST]") != std::string::npos) {
        out = (first ? textOf(tok, tok.bos()) : std::string()) + "[INST] " + user + " [/INST]";
        stopToken = eos;
    } else {
        out = std::string(first ? "<|begin_of_text|>" : "") +
              "<|start_header_id|>user<|end_header_id|>\n\n" + user +
              "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
        stopToken = tok.tokenToId("<|eot_id|>");
    }
    return Status::success();
}

Status QwenRuntime::formatTurn(const Tokenizer& tok, const std::string& user, bool,
                               std::string& out, int& stopToken) const {
    turnMarker(tok, user, out, stopToken);
    return Status::success();
}

Status Qwen1Runtime::formatTurn(const Tokenizer& tok, const std::string& user, bool,
                                std::string& out, int& stopToken) const {
    turnMarker(tok, user, out, stopToken);
    return Status::success();
}

Status MistralRuntime::formatTurn(const Tokenizer& tok, const std::string& user, bool first,
                                  std::string& out, int& stopToken) const {
    out = std::string(first ? "<s>[INST] " : "[INST] ") + user + " [/INST]";
    stopToken = tok.eos();
    return Status::success();
}

}  // namespace qor

// The Qwen3.5 turn format: a system turn when the conversation has one, the user turn and the
// opening of the answer, and the text that closes an answer.
#include "qor/qwen35/qwen35_session.h"

namespace qwen35 {

namespace {

constexpr const char* kSystemOpening = "<|im_start|>system\n";
constexpr const char* kOpening = "<|im_start|>user\n";
constexpr const char* kClosing = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char* kEndOfTurn = "<|im_end|>";
constexpr const char* kReplyEnd = "<|im_end|>\n";

}  // namespace

qor::Status Qwen35Family::formatTurn(const std::string& user, const std::string& system, bool,
                                     std::string& text, int32_t& stop) const {
    text.clear();
    if (!system.empty()) text = std::string(kSystemOpening) + system + kReplyEnd;
    text += std::string(kOpening) + user + kClosing;
    stop = s_.tok->tokenToId(kEndOfTurn);
    return qor::Status::success();
}

std::string Qwen35Family::closeReply() const {
    return kReplyEnd;
}

}  // namespace qwen35

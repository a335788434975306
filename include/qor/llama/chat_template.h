// Chat messages and the turn-marker prompt format ("<|turn>" role ... "<turn|>").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor {

enum class ChatRole : uint8_t { System = 0, User = 1, Assistant = 2 };

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
};

constexpr const char* kTurnOpen = "<|turn>";
constexpr const char* kTurnClose = "<turn|>";

// Every message as one turn, its content trimmed of tabs, line ends and spaces; with
// `addGenerationPrompt` an open model turn follows.
std::string formatGemmaChat(const std::vector<ChatMessage>& messages, bool addGenerationPrompt);

}  // namespace qor

#include "qor/llama/chat_template.h"

namespace qor {

namespace {

std::string trim(const std::string& s) {
    auto blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

const char* roleWord(ChatRole r) {
    switch (r) {
        case ChatRole::System:
            return "system";
        case ChatRole::Assistant:
            return "model";
        default:
            return "user";
    }
}

}  // namespace

std::string formatGemmaChat(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) {
    std::string out;
    for (const ChatMessage& m : messages) {
        out += kTurnOpen;
        out += roleWord(m.role);
        out += '\n';
        out += trim(m.content);
        out += '\n';
        out += kTurnClose;
        out += '\n';
    }
    if (addGenerationPrompt) {
        out += kTurnOpen;
        out += "model\n";
    }
    return out;
}

}  // namespace qor

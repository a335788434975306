// The one way the package manager's messages leave the library: a reporter that the command
// layer supplies. Messages go to one of two channels, the command's output (what was done, the
// listings, the questions) and its diagnostics; the text is passed as it will be shown, line
// ends included, so that a question can end without one.
#pragma once

#include <string>
#include <vector>

namespace qor::pkg {

enum class Channel { Out, Err };

class Reporter {
  public:
    virtual ~Reporter() = default;
    virtual void write(Channel ch, const std::string& text) = 0;
    // Shows what was written so far (before a question is read, or a progress bar is drawn).
    virtual void flush() {}

    void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Writes Out to standard output and Err to standard error: the reporter of the qel program,
// and of the command entry points called without one.
class StdioReporter : public Reporter {
  public:
    void write(Channel ch, const std::string& text) override;
    void flush() override;
};
Reporter& stdioReporter();

// Keeps every message, in order (for callers that show them elsewhere, and for tests).
class RecordingReporter : public Reporter {
  public:
    struct Message {
        Channel ch;
        std::string text;
    };
    std::vector<Message> messages;
    void write(Channel ch, const std::string& text) override { messages.push_back({ch, text}); }
    // Everything written to one channel, joined.
    std::string text(Channel ch) const;
};

}  // namespace qor::pkg

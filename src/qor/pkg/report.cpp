// The package manager's reporters.
#include "qor/pkg/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace qor::pkg {

namespace {

// Formats in one or two passes: vsnprintf fills a 512-byte stack buffer and returns the full
// length, and a longer text is formatted again into a string of that size. A formatting error
// gives an empty string.
std::string format(const char* fmt, va_list ap) {
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs a copy taken beforehand.
    va_copy(again, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    // n leaves out the terminator: 511 characters fit, 512 do not.
    if (size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else {
        // The extra byte holds the terminator and is cut off afterwards.
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(size_t(n));
    }
    va_end(again);
    return text;
}

}  // namespace

void Reporter::out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write(Channel::Out, format(fmt, ap));
    va_end(ap);
}

void Reporter::err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write(Channel::Err, format(fmt, ap));
    va_end(ap);
}

void StdioReporter::write(Channel ch, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), ch == Channel::Out ? stdout : stderr);
}

void StdioReporter::flush() {
    std::fflush(stdout);
}

Reporter& stdioReporter() {
    static StdioReporter r;
    return r;
}

std::string RecordingReporter::text(Channel ch) const {
    std::string t;
    for (const Message& m : messages)
        if (m.ch == ch) t += m.text;
    return t;
}

}  // namespace qor::pkg

// What the trainer plug-ins share: the training text read as lines, the tokenizer of the input,
// the copy of the input container into a writer and the commit of the output through a
// temporary file. Compiled into libqel_trainer_simple and libqel_trainer_pytorch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "../common/caller_text.h"
#include "qor/container/qel2_writer.h"
#include "qor/container/qel_loader.h"
#include "qor/tokenizer/tokenizer.h"

namespace qor::trainer {

// Copies `msg` into the caller's buffer, cut to its capacity.
using qel_plugin::putText;

enum class LineRead { Done, Stopped, ReadError };

// Reads `f` in chunks of 64 KiB and calls `onLine(const std::string&)` for every non-empty line
// ended by a line feed (a carriage return before it stays in the line); bytes after the last
// line feed form no line. `onLine` returns false to stop. Memory grows only with the longest
// line. A read error is reported, not taken for the end of the file.
template <typename OnLine>
LineRead forEachLine(FILE* f, OnLine&& onLine) {
    constexpr size_t kChunk = 65536;
    std::string pending, line;
    size_t start = 0;  // first byte of pending not yet consumed
    for (;;) {
        const size_t old = pending.size();
        pending.resize(old + kChunk);
        const size_t got = std::fread(&pending[old], 1, kChunk, f);
        pending.resize(old + got);
        if (got == 0) return std::ferror(f) ? LineRead::ReadError : LineRead::Done;
        for (size_t scan = old;;) {
            const void* nl = std::memchr(pending.data() + scan, '\n', pending.size() - scan);
            if (!nl) break;
            const size_t end = size_t(static_cast<const char*>(nl) - pending.data());
            if (end > start) {
                line.assign(pending, start, end - start);
                if (!onLine(line)) return LineRead::Stopped;
            }
            start = scan = end + 1;
        }
        pending.erase(0, start);
        start = 0;
    }
}

// Loads the input's tokenizer with the encoding record the converters stored beside it, so that
// the text is split as the runtimes split it.
Status loadTokenizer(const QELLoader& in, Tokenizer& tok);

// Gives the writer the input's model information, tokenizer, chat template and graph bytes.
void startFrom(const QELLoader& in, QEL2Writer& w);

// Copies the input's metadata in stored order, leaving out the keys in `skip` (what the trainer
// writes itself) and arrays without values. False when an entry is refused.
bool copyMeta(const QELLoader& in, QEL2Writer& w, std::initializer_list<const char*> skip);

enum class Commit { Ok, WriteFailed, RenameFailed };

// Writes the container to `path` + ".tmp" and renames it onto `path`; the temporary file is
// removed when either step fails.
Commit commitOutput(QEL2Writer& w, const std::string& path);

}  // namespace qor::trainer

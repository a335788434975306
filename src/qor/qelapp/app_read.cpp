// App container reader. The header, the section table and the index are read first, then each
// accepted entry's bytes straight from the file into its own buffer: the container is never
// held in memory beside the entries. Every offset and size is checked against the file's
// length, in unsigned 64-bit arithmetic that cannot wrap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "app_internal.h"
#include "qor/base/file_io.h"
#include "qor/container/qel2_format.h"

namespace qor::qelapp {

namespace {

// Bounds the table's allocation before the count from the file is used.
constexpr uint32_t kMaxSections = 65536;

// Owns its FILE handle; copying is deleted so that it is closed once.
class FileSource : public ByteSource {
  public:
    // Only a regular file is read; a FIFO or device never blocks the open.
    explicit FileSource(const std::string& path) : f_(openRegularFile(path, &size_)) {}
    ~FileSource() override {
        if (f_) std::fclose(f_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool ok() const { return f_ != nullptr; }
    uint64_t size() const override { return size_; }
    bool readAt(uint64_t off, void* dst, size_t n) override {
        // Succeeds whatever the offset and does not touch `dst`, which may be null for an empty
        // buffer.
        if (n == 0) return true;
        // Subtracting after the first comparison avoids a sum that could wrap: with size 100,
        // offset 90 and n = 20, the test is 20 > 10. The last limit is there because the seek
        // takes a signed offset.
        if (!f_ || off > size_ || n > size_ - off || off > uint64_t(INT64_MAX)) return false;
#ifdef _WIN32
        if (_fseeki64(f_, int64_t(off), SEEK_SET) != 0) return false;
#else
        if (fseeko(f_, off_t(off), SEEK_SET) != 0) return false;
#endif
        return std::fread(dst, 1, n, f_) == n;
    }

  private:
    // Must stay declared before f_: members initialize in declaration order, and in the other
    // order this zero would overwrite the size that openRegularFile stored.
    uint64_t size_ = 0;
    FILE* f_ = nullptr;
};

// Same wrap-free form as in readAt. An empty section that starts exactly at the end is inside.
bool inside(const qel2::SectionEntry& s, uint64_t len) {
    return s.offset <= len && s.size <= len - s.offset;
}

// Copied because strtoull needs a terminator. Text without digits gives 0, and a value past 64
// bits gives the maximum, which the bounds test on the entry then refuses.
unsigned long long decimal(std::string_view s) {
    return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

// Appends to `files`; when it fails, the manifest and the entries read so far stay with the
// caller. Allocation failures leave as exceptions for readFrom to catch.
bool readSections(ByteSource& src, const std::string& path, std::string& manifest,
                  std::vector<File>& files, std::string& err, std::vector<std::string>* refused) {
    const uint64_t len = src.size();
    unsigned char head[sizeof(qel2::Header)];
    if (len < sizeof head || !src.readAt(0, head, sizeof head)) {
        err = "cannot read " + path;
        return false;
    }
    if (std::memcmp(head, qel2::kMagic, 4) != 0) {
        err = "not a QEL container";
        return false;
    }
    uint32_t count;
    // Copied out because a byte array need not be aligned for a 32-bit read.
    std::memcpy(&count, head + offsetof(qel2::Header, sectionCount), sizeof count);
    if (count == 0 || count > kMaxSections) {
        err = "bad section count";
        return false;
    }
    // Tested before the table is allocated. The cast makes the product 64 bits wide, and with the
    // capped count the sum cannot wrap.
    if (len < sizeof head + uint64_t(count) * sizeof(qel2::SectionEntry)) {
        err = "truncated section table";
        return false;
    }
    std::vector<qel2::SectionEntry> table(count);
    if (!src.readAt(sizeof head, table.data(), table.size() * sizeof(qel2::SectionEntry))) {
        err = "cannot read " + path;
        return false;
    }
    // Pointers into `table`, which keeps its size from here on. When a type occurs twice, the last
    // section counts.
    const qel2::SectionEntry* man = nullptr;
    const qel2::SectionEntry* pay = nullptr;
    const qel2::SectionEntry* idx = nullptr;
    for (const qel2::SectionEntry& s : table) {
        if (s.type == uint32_t(qel2::SectionType::AppManifest)) man = &s;
        if (s.type == uint32_t(qel2::SectionType::AppPayload)) pay = &s;
        if (s.type == uint32_t(qel2::SectionType::AppIndex)) idx = &s;
    }
    if (!pay || !idx) {
        err = "not an app container (no AppPayload/AppIndex)";
        return false;
    }
    if (!inside(*pay, len) || !inside(*idx, len)) {
        err = "section out of bounds";
        return false;
    }
    // The manifest is optional: if it is absent or out of bounds, the caller's string is left as
    // it was and reading goes on. The local string keeps it unchanged after a failed read as well.
    if (man && inside(*man, len)) {
        std::string text(size_t(man->size), '\0');
        if (!src.readAt(man->offset, text.data(), text.size())) {
            err = "cannot read " + path;
            return false;
        }
        manifest = std::move(text);
    }
    std::string index(size_t(idx->size), '\0');
    if (!src.readAt(idx->offset, index.data(), index.size())) {
        err = "cannot read " + path;
        return false;
    }

    // Every line ends with a line feed: an index without one at its end was cut short.
    if (!index.empty() && index.back() != '\n') {
        err = "the index of " + path + " is cut short (no line feed after its last line)";
        return false;
    }
    // Accepted entries together never claim more bytes than the payload holds: a packed index
    // covers it once, and a forged one cannot make the reader allocate without bound.
    uint64_t claimed = 0;
    // A line is "mode offset size path". In "644 10 5 lib/a b.txt" the spaces are found at 3, 6
    // and 8 and the rest is the path, so a path may contain spaces. Lines with too few fields are
    // skipped, not treated as errors.
    for (size_t pos = 0;;) {
        const size_t nl = index.find('\n', pos);
        if (nl == std::string::npos) break;
        const std::string_view line(index.data() + pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        const size_t s1 = line.find(' ');
        if (s1 == std::string_view::npos || s1 + 1 >= line.size()) continue;
        const size_t s2 = line.find(' ', s1 + 1);
        if (s2 == std::string_view::npos || s2 + 1 >= line.size()) continue;
        const size_t s3 = line.find(' ', s2 + 1);
        if (s3 == std::string_view::npos) continue;
        const std::string entryPath(line.substr(s3 + 1));
        // A refused path is reported and skipped while the others are still read; an entry with
        // bad bounds, below, ends the whole read.
        if (!safeEntryPath(entryPath)) {
            if (refused && !entryPath.empty()) refused->push_back(entryPath);
            continue;
        }
        const uint64_t off = decimal(line.substr(s1 + 1, s2 - s1 - 1));
        const uint64_t size = decimal(line.substr(s2 + 1, s3 - s2 - 1));
        if (!(off <= pay->size && size <= pay->size - off)) {
            err = "entry out of bounds: " + entryPath;
            return false;
        }
        // `claimed` stays at or below pay->size, so the subtraction cannot wrap. In a payload of
        // 100 bytes, entries 0+60 and 50+50 are both in bounds, but the second asks for 50 where
        // 40 are left.
        if (size > pay->size - claimed) {
            err = "entries overlap in the payload: " + entryPath;
            return false;
        }
        claimed += size;
        File f;
        f.path = entryPath;
        // Octal, as pack writes it.
        f.mode = uint32_t(std::strtoul(std::string(line.substr(0, s1)).c_str(), nullptr, 8));
        f.data.resize(size_t(size));
        // The sum cannot wrap: the section lies inside the file and the entry inside the section.
        // The same bounds limit the resize above.
        if (!src.readAt(pay->offset + off, f.data.data(), f.data.size())) {
            err = "cannot read " + path;
            return false;
        }
        files.push_back(std::move(f));
    }
    return true;
}

}  // namespace

bool MemorySource::readAt(uint64_t off, void* dst, size_t n) {
    // Checked for n = 0 too, unlike FileSource: an empty read past the end fails here.
    if (off > size_ || n > size_ - off) return false;
    if (n) std::memcpy(dst, data_ + off, n);
    return true;
}

bool readFrom(ByteSource& src, const std::string& path, std::string& manifest,
              std::vector<File>& files, std::string& err, std::vector<std::string>* refused) {
    // Sizes come from the container, and even those within bounds can exceed the memory there is;
    // that becomes an ordinary error for the caller.
    try {
        return readSections(src, path, manifest, files, err, refused);
    } catch (const std::bad_alloc&) {
        err = "out of memory reading " + path;
        return false;
    }
}

bool read(const std::string& path, std::string& manifest, std::vector<File>& files,
          std::string& err, std::vector<std::string>* refused) {
    FileSource src(path);
    if (!src.ok()) {
        err = "cannot read " + path;
        return false;
    }
    return readFrom(src, path, manifest, files, err, refused);
}

}  // namespace qor::qelapp

/*
 * Recognises shard file names of the form stem-INDEX-of-COUNT plus a suffix and, from one such
 * name, gathers the whole set in a directory. findShardSet() runs parseShardName() on the
 * directory's entries, keeps those with the same stem and count, and succeeds only if each index
 * from 1 to the count is there once. Otherwise the error names the doubled shard or the first few
 * missing ones.
 */
#include "qor/import/shard_set.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

namespace qor {

namespace {

// Values fit in uint32_t with room to spare, so the loop in findShardSet that counts up to and
// including name.count cannot wrap.
constexpr uint64_t kMaxNumber = 0x7FFFFFFF;
constexpr size_t kListedMissing = 4;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The run of digits that ends just before `end`: its start, or `end` when there is none.
size_t digitsBefore(const std::string& s, size_t end) {
    size_t b = end;
    while (b > 0 && isDigit(s[b - 1])) --b;
    return b;
}

// Expects only digits in [b, e). The limit is tested after each digit, so a very long run fails
// early and cannot overflow v; leading zeros do no harm.
bool number(const std::string& s, size_t b, size_t e, uint32_t& out) {
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        v = v * 10 + uint64_t(s[i] - '0');
        if (v > kMaxNumber) return false;
    }
    out = uint32_t(v);
    return true;
}

// Pads but does not cut: 7 at width 5 gives 00007, and 123 at width 2 stays 123.
std::string padded(uint32_t v, size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

}  // namespace

// Works from the right, so the stem may itself hold digits and dashes. For
// model-00002-of-00005.safetensors with the suffix .safetensors: suffixAt is 20, countAt 15,
// indexEnd 11 and indexAt 6, which leaves the stem "model". On failure out is untouched.
bool parseShardName(const std::string& base, ShardName& out, const ShardKind& kind) {
    const size_t suffixLen = std::strlen(kind.suffix);
    if (base.size() <= suffixLen) return false;
    const size_t suffixAt = base.size() - suffixLen;
    // Only the file name's side is lowered, so kind.suffix has to be given in lower case.
    for (size_t i = 0; i < suffixLen; ++i)
        if (lowerAscii(base[suffixAt + i]) != kind.suffix[i]) return false;
    const size_t countAt = digitsBefore(base, suffixAt);
    if (countAt == suffixAt || countAt < 4 || base.compare(countAt - 4, 4, "-of-") != 0)
        return false;
    const size_t indexEnd = countAt - 4;
    const size_t indexAt = digitsBefore(base, indexEnd);
    if (indexAt == indexEnd || indexAt == 0 || base[indexAt - 1] != '-') return false;
    ShardName n;
    // Keeps a pointer, not a copy: kind must outlive the ShardName, and findShardSet reads through
    // it.
    n.kind = &kind;
    if (!number(base, indexAt, indexEnd, n.index) || !number(base, countAt, suffixAt, n.count))
        return false;
    if (n.index < 1 || n.count < 1 || n.index > n.count) return false;
    n.stem = base.substr(0, indexAt - 1);
    // The index width, count text and suffix are kept as written so that names of missing shards
    // can be spelled in the same style.
    n.indexWidth = indexEnd - indexAt;
    n.countText = base.substr(countAt, suffixAt - countAt);
    n.suffix = base.substr(suffixAt);
    out = std::move(n);
    return true;
}

// "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b".
void splitPath(const std::string& path, std::string& dir, std::string& base) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? std::string("/") : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// paths is emptied at the start and filled only when the set is complete.
Status findShardSet(const std::string& dir, const ShardName& name,
                    std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    paths.clear();
    std::vector<std::pair<uint32_t, std::string>> found;  // index, path
    const std::string component = name.kind->component;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Status(StatusCode::IOError, component + ": cannot open " + dir);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Status(StatusCode::IOError, component + ": cannot open " + dir);
        std::error_code dec;
        if (it->is_directory(dec)) continue;
        const std::string entry = it->path().filename().string();
        ShardName s;
        // Counts are compared as numbers and index widths not at all, so x-2-of-5 and
        // x-00002-of-00005 both land on index 2 and are reported as a duplicate.
        if (!parseShardName(entry, s, *name.kind) || s.stem != name.stem || s.count != name.count)
            continue;
        found.emplace_back(s.index, (dir.back() == '/' ? dir : dir + "/") + entry);
    }

    std::sort(found.begin(), found.end());
    for (size_t i = 1; i < found.size(); ++i) {
        if (found[i].first == found[i - 1].first) {
            return Status(StatusCode::Corrupted,
                          component + ": shard " + std::to_string(found[i].first) + " of " +
                              std::to_string(name.count) + " is there twice: " +
                              found[i - 1].second + " and " + found[i].second);
        }
    }
    // The indexes are now distinct and parseShardName keeps each within 1..count, so equal sizes
    // prove the set complete, and the subtraction below cannot wrap.
    if (found.size() != name.count) {
        // Walk 1..n beside the sorted indexes; stop once enough missing names are listed.
        std::string missing;
        size_t listed = 0, k = 0;
        const uint64_t absent = name.count - found.size();
        // With a count of 8 and shards 2 and 5 found, this lists 1, 3, 4 and 6; 6 are absent and 4
        // listed, so the message ends with "and 2 more".
        for (uint32_t want = 1; want <= name.count && listed < kListedMissing; ++want) {
            if (k < found.size() && found[k].first == want) {
                ++k;
                continue;
            }
            if (listed++) missing += ", ";
            missing += name.stem + "-" + padded(want, name.indexWidth) + "-of-" + name.countText +
                       name.suffix;
        }
        if (absent > listed) missing += " and " + std::to_string(absent - listed) + " more";
        return Status(StatusCode::Corrupted,
                      component + ": expected " + std::to_string(name.count) + " shards, found " +
                          std::to_string(found.size()) + "; missing " + missing);
    }
    paths.reserve(found.size());
    for (auto& f : found) paths.push_back(std::move(f.second));
    // The result is in text order of the paths, which is index order when the numbers are padded
    // to one width.
    std::sort(paths.begin(), paths.end());
    return Status::success();
}

}  // namespace qor

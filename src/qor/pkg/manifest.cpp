// Package manifests (manifest.json) and the package records made from them, version texts,
// dependency requirements, and the fetch of a static server's manifest.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

using Kind = json::Value::Kind;

// Accepts a null object, so lookups can be chained without a test at each step.
const json::Value* member(const json::Value* obj, const char* key) {
    return obj ? obj->get(key) : nullptr;
}

const std::string& strOf(const json::Value* v) {
    return v && v->kind == Kind::String ? v->str : json::Value::kEmpty;
}

// A number whose value converts to a 64-bit integer and back unchanged.
bool integral(const json::Value* v, int64_t& out) {
    if (!v || v->kind != Kind::Number) return false;
    const double d = v->num;
    // Both bounds are powers of two that a double holds exactly; the upper one is excluded because
    // it is one more than the largest int64_t. Converting a value outside the range would be
    // undefined behaviour. The test is negated so that NaN, for which every comparison is false,
    // fails too.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    const int64_t i = int64_t(d);
    // The conversion drops a fraction: 1.5 becomes 1, which differs from 1.5, so the value is
    // refused.
    if (double(i) != d) return false;
    out = i;
    return true;
}

// Digits collect into the current component, '.' ends it, everything else is skipped.
std::vector<int32_t> versionList(const std::string& v) {
    std::vector<int32_t> out;
    int64_t cur = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            cur = cur * 10 + (c - '0');
            // Capped after every digit, so the next multiplication by ten cannot overflow however
            // long the run is. Components above the cap all compare as equal.
            if (cur > INT32_MAX) cur = INT32_MAX;
        } else if (c == '.') {
            out.push_back(int32_t(cur));
            cur = 0;
        }
    }
    // The last component has no dot behind it. The list is therefore never empty: "" gives {0},
    // "v1.10" gives {1, 10} and "1." gives {1, 0}.
    out.push_back(int32_t(cur));
    return out;
}

int compareLists(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        // The shorter list is filled up with zeros, so {1, 2} equals {1, 2, 0} and is below {1, 2,
        // 1}.
        int32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares two runs of digits as numbers of any length.
int compareNumbers(const std::string& a, const std::string& b) {
    size_t i = a.find_first_not_of('0'), j = b.find_first_not_of('0');
    std::string x = i == std::string::npos ? "" : a.substr(i);
    std::string y = j == std::string::npos ? "" : b.substr(j);
    // Without leading zeros the longer run is the larger number, and runs of equal length order as
    // text: "007" becomes "7" and is below "10". A run of zeros becomes empty, so "0" and "00" are
    // equal.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Splits where digits and other characters meet: "rc10b" gives "rc", "10", "b". No token is empty,
// which lets compareComponent look at the first character of each.
std::vector<std::string> tokens(const std::string& comp) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < comp.size()) {
        size_t j = i;
        const bool digits = isDigit(comp[i]);
        while (j < comp.size() && isDigit(comp[j]) == digits) ++j;
        out.push_back(comp.substr(i, j - i));
        i = j;
    }
    return out;
}

// One dotted component: runs of digits compare as numbers, other runs as text, and a number
// ranks above text in the same place. When one side ends first, a following text that starts
// with '-' or '~' marks a pre-release (lower); any other tail makes that side higher.
int compareComponent(const std::string& a, const std::string& b) {
    // An empty component, as in "1..2", counts as "0", so both sides have at least one token.
    std::vector<std::string> x = tokens(a.empty() ? "0" : a), y = tokens(b.empty() ? "0" : b);
    size_t n = x.size() < y.size() ? x.size() : y.size();
    for (size_t i = 0; i < n; ++i) {
        const bool nx = isDigit(x[i][0]), ny = isDigit(y[i][0]);
        int c;
        if (nx && ny) {
            c = compareNumbers(x[i], y[i]);
        } else if (nx != ny) {
            c = nx ? 1 : -1;
        } else {
            int t = x[i].compare(y[i]);
            c = t < 0 ? -1 : t > 0 ? 1 : 0;
        }
        if (c) return c;
    }
    if (x.size() == y.size()) return 0;
    const bool xLonger = x.size() > y.size();
    // n is the length of the shorter side, so token n is the first one that only the longer side
    // has. For "3-rc1" against "3" the tail is "-rc", a pre-release, and the result is -1; for
    // "3a" against "3" the tail is "a" and the result is 1.
    const std::string& tail = xLonger ? x[n] : y[n];
    const bool pre = tail[0] == '-' || tail[0] == '~';
    return (xLonger != pre) ? 1 : -1;
}

std::vector<std::string> components(const std::string& v) {
    std::string s = v;
    // A leading v is dropped only in front of a digit: "v1.2" becomes "1.2", while a word such as
    // "vnext" stays whole.
    if (s.size() > 1 && (s[0] == 'v' || s[0] == 'V') && isDigit(s[1])) s.erase(0, 1);
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t dot = s.find('.', pos);
        // The rest behind the last dot is always added, so the result has at least one element; a
        // trailing dot adds an empty one, which compares as "0".
        out.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

bool controlFree(const std::string& s) {
    // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, pass and are not negative
    // values below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

// The default stands in for a missing key only. A key that is present with a value of another kind
// gives the empty string.
std::string manifestStr(const json::Value* obj, const char* key, const std::string& def) {
    if (obj && obj->kind == Kind::Object) {
        if (const json::Value* v = obj->get(key)) return strOf(v);
    }
    return def;
}

std::vector<DepSpec> parseDeps(const json::Value* deps) {
    std::vector<DepSpec> out;
    if (!deps || deps->kind != Kind::Array) return out;
    for (const json::Value& d : deps->arr) {
        // A dependency without a version keeps an empty one, which versionOk accepts for any
        // installed version; one without a name is dropped.
        DepSpec s{strOf(d.get("name")), strOf(d.get("version"))};
        if (!s.name.empty()) out.push_back(std::move(s));
    }
    return out;
}

// Appends to out and reports no error: text that is no JSON object leaves out as it was, and the
// caller has to notice that nothing was added.
void manifestToRecords(const std::string& origin, const std::string& json,
                       const std::string& fileBase, const std::string& fallbackBase,
                       std::vector<SourceManifest>& out) {
    json::Value root;
    if (!json::parse(json.data(), json.size(), root, 64).ok() || root.kind != Kind::Object) return;
    const std::string defName = origin.empty() ? std::string("pkg") : origin;
    auto build = [&](const json::Value& pkg) {
        SourceManifest m;
        m.origin = origin;
        m.name = manifestStr(&pkg, "name", defName);
        m.version = manifestStr(&pkg, "version", "");
        m.desc = manifestStr(&pkg, "desc", "");
        m.dependencies = parseDeps(member(&pkg, "dependencies"));
        const json::Value* files = member(&pkg, "files");
        if (files && files->kind == Kind::Array) {
            for (const json::Value& f : files->arr) {
                PlanItem it;
                it.file = strOf(f.get("file"));
                if (it.file.empty()) continue;
                // Digests are hex: compared without regard to letter case.
                it.sha256 = strOf(f.get("sha256"));
                for (char& c : it.sha256)
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                int64_t size = 0;
                // A size that is missing or no whole number is ignored, and the item keeps its
                // default.
                if (integral(f.get("size"), size)) it.size = size;
                // A slash is encoded as well, so "a/b" becomes the single segment "a%2Fb" under
                // the base address.
                const std::string encoded = urlEncodeName(it.file);
                it.url = fileBase + encoded;
                if (!fallbackBase.empty()) it.fallbackUrl = fallbackBase + encoded;
                m.files.push_back(std::move(it));
            }
        }
        return m;
    };
    const json::Value* packages = root.get("packages");
    // When a "packages" list is present it alone counts, and files listed at the top level are
    // ignored. Packages left without a usable file are dropped.
    if (packages && packages->kind == Kind::Array) {
        for (const json::Value& p : packages->arr) {
            SourceManifest m = build(p);
            if (!m.files.empty()) out.push_back(std::move(m));
        }
        return;
    }
    const json::Value* files = root.get("files");
    if (!files || files->kind != Kind::Array) return;
    // A manifest for a single package is kept even if its file list is empty, unlike the packages
    // of a list above.
    out.push_back(build(root));
}

bool versionOk(const std::string& have, const std::string& want) {
    // An empty requirement accepts every version. A bare version means equality, with missing
    // components as zero: "1.2" is met by "1.2.0" and not by "1.2.1".
    if (want.empty()) return true;
    std::string op = "==", ver = want;
    // The two-character operators must be tested first, or ">=1.2" would be taken as a strict ">".
    // Blanks after the operator do no harm, since versionList skips them.
    if (want.compare(0, 2, ">=") == 0 || want.compare(0, 2, "==") == 0) {
        op = want.substr(0, 2);
        ver = want.substr(2);
    } else if (want[0] == '>') {
        op = ">";
        ver = want.substr(1);
    }
    const int c = compareLists(versionList(have), versionList(ver));
    if (op == ">=") return c >= 0;
    if (op == ">") return c > 0;
    return c == 0;
}

// Compares component by component, with a missing one read as "0": "1.10" is above "1.9", "1.2"
// equals "1.2.0", and "1.2-rc1" is below "1.2". Unlike versionOk it takes letters into account.
int compareVersions(const std::string& a, const std::string& b) {
    std::vector<std::string> x = components(a), y = components(b);
    for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
        int c = compareComponent(i < x.size() ? x[i] : "0", i < y.size() ? y[i] : "0");
        if (c) return c;
    }
    return 0;
}

// out must be empty on entry, because an empty out after parsing is what marks a bad manifest.
bool fetchServerManifest(const Source& src, std::vector<SourceManifest>& out, std::string& err) {
    std::string body;
    if (!httpGetAnyHdr(src.url + "/manifest.json", "", body)) {
        err = "cannot fetch " + src.url + "/manifest.json";
        // The host is looked up only after a failed fetch, to make the message more precise; the
        // result is false either way.
        if (!hostResolves(src.url)) err += " (host " + urlHost(src.url) + " not found)";
        return false;
    }
    manifestToRecords(src.url, body, src.url + "/plugins/", "", out);
    if (out.empty()) {
        err = "bad manifest from " + src.url;
        return false;
    }
    return true;
}

std::string jsonEsc2(const std::string& s) {
    return json::escaped(s, json::ControlEscapes::Letters);
}

std::string urlEncodeName(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // Works on bytes, not characters: a space becomes %20 and the two UTF-8 bytes C3 A9 become
    // %C3%A9. The unsigned type keeps the shift below within the 16 digits.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool isContainerUrl(const std::string& url) {
    std::string path = url;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    // The query and fragment go before the last slash is searched, since they may hold slashes of
    // their own.
    const size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.erase(cut);
    const size_t last = path.rfind('/');
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".qel") == 0;
}

bool isNativeLibrary(const std::string& name) {
    std::string n = name;
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto ends = [&](const char* suffix) {
        const size_t k = std::strlen(suffix);
        return n.size() >= k && n.compare(n.size() - k, k, suffix) == 0;
    };
    // The last test finds versioned libraries such as libx.so.1, which do not end in ".so". Letter
    // case was removed above, so X.DLL counts too.
    return ends(".so") || ends(".dll") || ends(".dylib") || n.find(".so.") != std::string::npos;
}

// For names that must be one entry of a directory: without separators, and with "." and ".."
// excluded, the name cannot point to another directory.
bool safePlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && controlFree(name);
}

// Subdirectories are allowed, but nothing absolute. Two dots are refused anywhere in the text, so
// a plain name like "a..b" is turned down as well.
bool safeRelativePath(const std::string& name) {
    return !name.empty() && name[0] != '/' && name.find("..") == std::string::npos &&
           name.find('\\') == std::string::npos && controlFree(name);
}

}  // namespace qor::pkg

// Builders for the package-manager tests: plug-in containers, package manifests, and the
// capture of what a library call prints.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qor/base/file_io.h"
#include "qor/pkg/package_manager.h"

namespace qel::testing {

// A container file in the model-container layout: 64-byte header with the kind word, the
// section table, and 64-byte aligned sections. The first section is the manifest.
inline std::string buildContainer(unsigned kind, const std::string& manifest,
                                  const std::vector<std::string>& files) {
    std::vector<const std::string*> secs = {&manifest};
    for (const std::string& f : files) secs.push_back(&f);
    auto put32 = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
    };
    auto put64 = [&](std::string& s, size_t at, uint64_t v) {
        put32(s, at, uint32_t(v));
        put32(s, at + 4, uint32_t(v >> 32));
    };
    std::string out(64 + 24 * secs.size(), '\0');
    out.replace(0, 4, "QEL2");
    put32(out, 4, 2);
    put32(out, 8, 0x1020304);
    put32(out, 12, uint32_t(secs.size()));
    put32(out, 44, kind);
    for (size_t i = 0; i < secs.size(); ++i) {
        out.resize((out.size() + 63) / 64 * 64, '\0');
        const size_t entry = 64 + 24 * i;
        put32(out, entry, i == 0 ? 12 : 9);
        put64(out, entry + 8, out.size());
        put64(out, entry + 16, secs[i]->size());
        out += *secs[i];
    }
    return out;
}

struct TestFile {
    std::string name;
    std::string content;
};
struct TestPackage {
    std::string name;
    std::string version;
    std::vector<TestFile> files;
};

// manifest.json of a static server, with each file's real size and SHA-256.
inline std::string serverManifest(const std::vector<TestPackage>& pkgs) {
    std::string j = "{\"packages\":[";
    for (size_t i = 0; i < pkgs.size(); ++i) {
        const TestPackage& p = pkgs[i];
        j += (i ? "," : "") + std::string("{\"name\":\"") + p.name + "\",\"version\":\"" +
             p.version + "\",\"desc\":\"" + p.name + " package\"";
        j += ",\"files\":[";
        for (size_t k = 0; k < p.files.size(); ++k)
            j += (k ? "," : "") + std::string("{\"file\":\"") + p.files[k].name +
                 "\",\"sha256\":\"" + qor::pkg::bytesSha(p.files[k].content) +
                 "\",\"size\":" + std::to_string(p.files[k].content.size()) + "}";
        j += "]}";
    }
    return j + "]}";
}

// What `fn` writes to standard output.
inline std::string captureStdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

inline std::string readText(const std::string& path) {
    std::string s;
    qor::readWholeFile(path, s);
    return s;
}

}  // namespace qel::testing

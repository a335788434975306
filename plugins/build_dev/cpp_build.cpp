// The C/C++ path of `qel build`: every source is compiled with clang for wasm32-wasi and linked
// into .qel-build/app.wasm inside the project; the result is then refused, since apps are
// bytecode modules now. No app container is written on this path.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "build_dev.h"
#include "qor/base/text.h"

namespace qor::build {

namespace fs = std::filesystem;

namespace {

bool skipped(const std::string& name) {
    for (const char* s : {".git", "build", "node_modules", ".dart_tool", "dist", ".qel-build"})
        if (name == s) return true;
    return false;
}

bool isSource(const fs::path& p) {
    const std::string ext = p.extension().u8string();
    for (const char* s : {".c", ".cc", ".cpp", ".cxx", ".c++"})
        if (ext == s) return true;
    return false;
}

// A path as a compiler argument: a relative path gets a leading "./", so that a name beginning
// with '-' or '@' is never read as an option or a response file.
std::string pathArg(const std::string& p) {
    return !p.empty() && (p[0] == '/' || p[0] == '.') ? p : "./" + p;
}

// The project's sources in byte order of their paths, outside the skipped directories.
std::vector<std::string> collectSources(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::u8path(dir),
                                        fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (skipped(it->path().filename().u8string())) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ec2;
        if (it->is_regular_file(ec2) && isSource(it->path())) out.push_back(it->path().u8string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int buildCpp(const Options& o) {
    const std::vector<std::string> sources = collectSources(o.dir);
    if (sources.empty()) {
        logError("no C/C++ sources under " + o.dir);
        return 1;
    }
    const fs::path work = fs::u8path(o.dir) / ".qel-build";
    std::error_code ec;
    fs::create_directories(work, ec);  // a failure shows as a failing compile
    const std::string wasm = (work / "app.wasm").u8string();
    logInfo("compiling " + std::to_string(sources.size()) + " source file(s) -> " + wasm);

    std::vector<std::string> common = {o.clang, "--target=wasm32-wasi"};
    if (!o.sysroot.empty()) common.push_back("--sysroot=" + o.sysroot);
    if (o.debug) {
        common.push_back("-O0");
        common.push_back("-g");
    } else {
        common.push_back("-O2");
    }

    std::vector<std::string> objects;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& src = sources[i];
        const std::string obj = (work / ("src" + std::to_string(i) + ".o")).u8string();
        std::vector<std::string> args = common;
        if (!o.exceptions && !endsWith(src, ".c")) {
            args.push_back("-fno-exceptions");
            args.push_back("-fno-rtti");
        }
        for (const std::string& inc : o.includes) args.push_back("-I" + inc);
        args.insert(args.end(), {"-c", pathArg(src), "-o", pathArg(obj)});
        const int status = runTool(args, std::string(), "QEL_CLANG");
        if (status != 0) {
            if (status != kToolNotStarted)
                logError("compile failed (" + std::to_string(status) + "): " + src);
            return 1;
        }
        objects.push_back(pathArg(obj));
    }

    std::vector<std::string> link = common;
    link.insert(link.end(), objects.begin(), objects.end());
    link.insert(link.end(), {"-o", pathArg(wasm)});
    if (o.exceptions) link.push_back("-lc++abi");
    int status = runTool(link, std::string(), "QEL_CLANG");
    if (status > 0 && o.exceptions) {
        logInfo("link failed, retrying without C++ exceptions");
        link.pop_back();
        status = runTool(link, std::string(), "QEL_CLANG");
    }
    if (status != 0) {
        if (status != kToolNotStarted) logError("link failed (" + std::to_string(status) + ")");
        return 1;
    }
    logError(
        "C/C++ sources are no longer accepted: build QELB from .qela text (qel_qelc app.qela -o "
        "app.qelb)");
    return 1;
}

}  // namespace qor::build

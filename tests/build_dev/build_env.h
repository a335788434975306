// A scratch world for `qel build`: a plug-in directory holding only the build plug-in, a home
// directory, and stand-in tools that record where and with what they were run.
//
// The stand-ins write one record per run to $TOOL_LOG: "tool=<path>", "cwd=<dir>", one
// "arg=<a>" per argument, then "--". The Flutter stand-in, on `build`, also creates the files
// listed in $FAKE_MAKE (one relative path per line; a trailing '!' makes the file executable),
// and both exit with $FAKE_RC (default 0). The compiler stand-in creates the file after -o and
// fails with $FAKE_RC when an argument ends with $FAKE_FAIL (when that is set).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace build_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using qel::testing::ProcessResult;

inline const char* const kRecord =
    "#!/bin/sh\n"
    "{ printf 'tool=%s\\ncwd=%s\\n' \"$0\" \"$(pwd -P)\"\n"
    "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; echo --; } >> \"$TOOL_LOG\"\n";

inline const char* const kFlutterTail =
    "if [ \"$1\" = build ]; then\n"
    "  printf '%s\\n' \"$FAKE_MAKE\" | while IFS= read -r f; do\n"
    "    [ -z \"$f\" ] && continue\n"
    "    x=; case \"$f\" in *!) f=\"${f%!}\"; x=1;; esac\n"
    "    mkdir -p \"$(dirname \"$f\")\" && printf 'data:%s' \"$f\" > \"$f\"\n"
    "    [ -n \"$x\" ] && chmod 755 \"$f\"\n"
    "  done\n"
    "fi\n"
    "exit \"${FAKE_RC:-0}\"\n";

inline const char* const kCompilerTail =
    "out=; prev=; fail=\n"
    "for a in \"$@\"; do\n"
    "  [ \"$prev\" = -o ] && out=\"$a\"\n"
    "  [ -n \"$FAKE_FAIL\" ] && case \"$a\" in *\"$FAKE_FAIL\") fail=1;; esac\n"
    "  prev=\"$a\"\n"
    "done\n"
    "[ -n \"$fail\" ] && exit \"${FAKE_RC:-1}\"\n"
    "[ -n \"$out\" ] && : > \"$out\"\n"
    "exit 0\n";

// One recorded run of a stand-in tool.
struct Call {
    std::string tool;
    std::string cwd;
    std::vector<std::string> args;
};

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct App {
    std::string manifest;
    std::vector<qor::qelapp::File> files;
    const qor::qelapp::File* file(const std::string& path) const {
        for (const qor::qelapp::File& f : files)
            if (f.path == path) return &f;
        return nullptr;
    }
    bool has(const std::string& member) const { return manifest.find(member) != std::string::npos; }
};

class BuildTest : public ::testing::Test {
  protected:
    qel::testing::TempDir tmp;
    std::string root = fs::canonical(tmp.path()).string();
    std::string home = root + "/home";
    std::string bin = root + "/bin";
    std::string flutter = bin + "/flutter";
    std::string clang = bin + "/clang++";
    std::string log = root + "/tools.log";
    Env env;

    void SetUp() override {
        fs::create_directories(root + "/plugins");
        fs::create_directories(home);
        fs::create_symlink(QEL_PLUGIN_DIR "/libqel_build_dev.so",
                           root + "/plugins/libqel_build_dev.so");
        writeText(flutter, std::string(kRecord) + kFlutterTail, 0755);
        writeText(clang, std::string(kRecord) + kCompilerTail, 0755);
        env = {{"QEL_PLUGIN_PATH", root + "/plugins"},
               {"HOME", home},
               {"USERPROFILE", std::nullopt},
               {"QEL_FLUTTER", flutter},
               {"QEL_CLANG", std::nullopt},
               {"TOOL_LOG", log},
               {"FAKE_MAKE", std::nullopt},
               {"FAKE_RC", std::nullopt},
               {"FAKE_FAIL", std::nullopt}};
    }

    // qel build ARGS, run in `root`.
    ProcessResult build(const std::vector<std::string>& args, const Env& extra = {}) {
        std::vector<std::string> argv = {QEL_EXE, "build"};
        argv.insert(argv.end(), args.begin(), args.end());
        Env e = env;
        for (const auto& [k, v] : extra) e[k] = v;
        return qel::testing::runProcess(argv, e, "", root);
    }

    // A Flutter project directory (with pubspec.yaml) below root.
    std::string project(const std::string& name = "proj") {
        writeText(root + "/" + name + "/pubspec.yaml", "name: app\n");
        return root + "/" + name;
    }

    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream in(readText(log));
        std::string line;
        Call c;
        while (std::getline(in, line)) {
            if (line == "--") {
                out.push_back(c);
                c = Call();
            } else if (line.rfind("tool=", 0) == 0) {
                c.tool = line.substr(5);
            } else if (line.rfind("cwd=", 0) == 0) {
                c.cwd = line.substr(4);
            } else if (line.rfind("arg=", 0) == 0) {
                c.args.push_back(line.substr(4));
            }
        }
        return out;
    }

    App readApp(const std::string& path) const {
        App a;
        std::string err;
        EXPECT_TRUE(qor::qelapp::read(path, a.manifest, a.files, err)) << err;
        return a;
    }
};

using Args = std::vector<std::string>;

// The line the host prints for a failed plug-in command.
inline const std::string kFailed = "qel: plugin command 'build' failed\n";

}  // namespace build_test

// The build plug-in (libqel_build_dev): one command, `qel build <projectDir> [options]`. A
// directory with a pubspec.yaml is built with the Flutter tool and its bundle packed into an app
// container (flutter_build.cpp); any other directory goes down the C/C++ path (cpp_build.cpp).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_dev.h"
#include "qel/plugin_api.h"
#include "qor/base/process.h"

namespace qor::build {

namespace fs = std::filesystem;

namespace {

void (*gLog)(int level, const char* msg) = nullptr;

// Fixed text, not derived from the option tables below: a new option needs its entry there and its
// own line here.
const char* const kUsage =
    "usage: qel build <projectDir> [options]\n"
    "  -o <out.qel>        output container (default <projectDir>.qel)\n"
    "  --name N            app name (default: directory name)\n"
    "  --version V         app version (default 0.1.0)\n"
    "  --desc D            one-line description\n"
    "  --entry rel/path    entry file (default: app.wasm / bundle entry)\n"
    "  --platform P        wasm|linux|windows (default: detected)\n"
    "  --include DIR       extra include directory (repeatable)\n"
    "  --sysroot DIR       wasi sysroot for the wasm toolchain\n"
    "  --clang PATH        clang/clang++ to use (default: clang)\n"
    "  --flutter           force the Flutter path\n"
    "  --target T          flutter target platform: linux|windows|macos|android\n"
    "                      (default: the host)\n"
    "  --arch A            bundle architecture: x64|arm64|arm (default: any)\n"
    "  --mode M            release|profile|debug (default release)\n"
    "  --flavor F          flutter --flavor\n"
    "  --dart-define K=V   passed to flutter --dart-define (repeatable)\n"
    "  --flutter-arg ARG   extra raw argument for `flutter build` (repeatable)\n"
    "  --pub-get           run `flutter pub get` before building\n"
    "  --portable          build the platform-independent Dart kernel +\n"
    "                      assets (one artifact, every OS)\n"
    "  --cpp               force the C/C++ path\n"
    "  --debug             -O0/-g (wasm) or debug build (flutter)\n"
    "  --exceptions        link libc++abi and keep C++ exceptions\n"
    "  --keep              keep the .qel-build work directory\n"
    "  -v, --verbose       show backend statistics\n";

// Serves both `--help`, which succeeds, and a command line without a directory, which fails;
// either way the text goes to standard output.
void usage() {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
}

// An option name (and its other spelling, or null) with the member it sets.
template <class T>
struct Named {
    const char* name;
    const char* alias;
    // The pointer to member lets one table type serve text, list and flag options alike:
    // `o.*n.member` is the field to write. A new plain option is therefore one table row, with no
    // change to the parsing loop.
    T Options::*member;
    bool is(const std::string& n) const { return n == name || (alias && n == alias); }
};

// Options that take a value: the text ones keep the last occurrence, the lists every one.
const Named<std::string> kTextOptions[] = {
    {"-o", "--out", &Options::out},
    {"--name", nullptr, &Options::name},
    {"--version", nullptr, &Options::version},
    {"--desc", nullptr, &Options::desc},
    {"--entry", nullptr, &Options::entry},
    {"--platform", nullptr, &Options::platform},
    {"--sysroot", nullptr, &Options::sysroot},
    {"--clang", nullptr, &Options::clang},
    {"--target", "--platform-target", &Options::target},
    {"--arch", nullptr, &Options::arch},
    {"--mode", nullptr, &Options::mode},
    {"--flavor", nullptr, &Options::flavor},
};
const Named<std::vector<std::string>> kListOptions[] = {
    {"--dart-define", nullptr, &Options::dartDefines},
    {"--flutter-arg", nullptr, &Options::flutterArgs},
    {"--include", "-I", &Options::includes},
};
// `--debug` has no row here because it sets two members; the parsing loop handles it by itself.
const Named<bool> kFlags[] = {
    {"--flutter", nullptr, &Options::forceFlutter},  {"--cpp", nullptr, &Options::forceCpp},
    {"--pub-get", nullptr, &Options::pubGet},        {"--portable", nullptr, &Options::portable},
    {"--exceptions", nullptr, &Options::exceptions}, {"--keep", nullptr, &Options::keep},
    {"-v", "--verbose", &Options::verbose},
};

// The error_code overload does not throw on a file-system error, so a missing or unreadable path
// simply counts as not a directory.
bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
}

// Parses from argv[1] on, fills in defaults, then picks the build. The Flutter builds' own status
// (0, 1, 2, 3 or 6) is returned unchanged, while the C/C++ path ends in QEL_ERROR.
int buildExecute(void*, int argc, const char** argv) {
    Options o;
    o.version = "0.1.0";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        std::string name = arg;
        bool hasInline = false;
        std::string inlineValue;
        // Only arguments starting with "--" are split, and at the first '=': "--dart-define=K=V"
        // gives the name "--dart-define" and the value "K=V". "-o=x" stays whole and is refused
        // below as unknown.
        if (arg.size() >= 2 && arg.compare(0, 2, "--") == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
        }

        std::string* text = nullptr;
        std::vector<std::string>* list = nullptr;
        bool* flag = nullptr;
        // No spelling occurs twice across the three tables, so at most one of the three pointers
        // is set. A duplicate would make the last matching row win within a table, and a value
        // option win over a flag.
        for (const Named<std::string>& n : kTextOptions)
            if (n.is(name)) text = &(o.*n.member);
        for (const Named<std::vector<std::string>>& n : kListOptions)
            if (n.is(name)) list = &(o.*n.member);
        for (const Named<bool>& n : kFlags)
            if (n.is(name)) flag = &(o.*n.member);
        if (text || list) {
            std::string value;
            if (hasInline) {
                value = inlineValue;
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, so `--flutter-arg --verbose`
                // hands "--verbose" on instead of setting the flag here. The increment is done
                // before argv[i] is read again, and it keeps the loop from parsing the value as an
                // option.
                value = argv[++i] ? argv[i] : "";
            } else {
                return QEL_INVALID_ARGUMENT;
            }
            if (text)
                *text = value;
            else
                list->push_back(value);
            continue;
        }
        if (flag) {
            // A flag ignores an inline value: --flutter=no sets it too.
            *flag = true;
            continue;
        }
        // `mode` steers the Flutter build and `debug` the clang flags. A later `--mode release`
        // replaces only the mode, since the last occurrence wins.
        if (name == "--debug") {
            o.debug = true;
            o.mode = "debug";
            continue;
        }
        if (name == "-h" || name == "--help") {
            usage();
            return QEL_OK;
        }
        if (name == "--web") {
            logError("--web was removed: QEL does not target the browser");
            return QEL_UNSUPPORTED;
        }
        // Must follow all the known options. A directory whose name begins with '-' has to be
        // written as "./-name" to get past this test.
        if (!name.empty() && name[0] == '-') {
            logError("unknown option '" + name + "'");
            return QEL_INVALID_ARGUMENT;
        }
        // An argument that was split began with "--" and has been dealt with above, so `arg` is
        // whole here, even for a directory with '=' in its name.
        if (o.dir.empty()) {
            o.dir = arg;
        } else {
            logError("unexpected argument '" + arg + "'");
            return QEL_INVALID_ARGUMENT;
        }
    }

    if (o.dir.empty()) {
        usage();
        return QEL_INVALID_ARGUMENT;
    }
    if (!isDirectory(o.dir)) {
        logError("'" + o.dir + "' is not a directory");
        return QEL_INVALID_ARGUMENT;
    }
    // Only the C/C++ path reads these two. An empty value, as from `--clang=`, counts as not
    // given.
    if (o.clang.empty()) o.clang = findTool("clang++", {"/usr/bin/clang++"}, "QEL_CLANG");
    if (o.sysroot.empty()) o.sysroot = "/usr";

    // `--flutter` is tested first and so wins when both force flags are given; buildFlutter still
    // checks for pubspec.yaml itself.
    if (o.forceFlutter) return buildFlutter(o);
    if (o.forceCpp) {
        buildCpp(o);
        return QEL_ERROR;
    }
    if (isFlutterProject(o.dir)) return buildFlutter(o);
    // buildCpp returns 1 on each of its paths, even after a successful link, so its result is
    // dropped and the command reports failure.
    buildCpp(o);
    return QEL_ERROR;
}

const QELCommandDescriptor kCommands[] = {
    {"build", "compile a C/C++ (wasm32-wasi) or Flutter project into an .qel app container",
     buildExecute},
};

// The closing 1 is the number of entries in kCommands, which is passed as a bare pointer: raise it
// whenever a command is added.
const QELPluginDescriptor kDescriptor = {
    1, 1, "build-dev", "QEL compiler: project -> .qel app container (wasm / flutter)", kCommands, 1,
};

}  // namespace

void logError(const std::string& msg) {
    // gLog is null until qel_plugin_init has been given a host; until then messages reach only the
    // standard streams.
    if (gLog) gLog(3, msg.c_str());
    std::fprintf(stderr, "qel-build-dev: %s\n", msg.c_str());
}

void logInfo(const std::string& msg) {
    if (gLog) gLog(1, msg.c_str());
    std::printf("%s\n", msg.c_str());
    // Tools run with inherited output, so a line left in the buffer could show up after the output
    // of the tool it announces.
    std::fflush(stdout);
}

int runTool(const std::vector<std::string>& argv, const std::string& cwd, const char* selectVar) {
    // A tool named by a relative path (a project-local SDK, a relative $QEL_FLUTTER) is found
    // from this process's directory, not from the one it runs in.
    std::vector<std::string> args = argv;
    // With the project "app", findFlutter may return "app/.fvm/flutter_sdk/bin/flutter"; started
    // inside "app" that would be looked up as "app/app/...". A bare name such as "flutter" has no
    // '/' and is left for the PATH search.
    if (!cwd.empty() && !args.empty() && args[0].find('/') != std::string::npos &&
        args[0][0] != '/') {
        std::error_code ec;
        const fs::path abs = fs::absolute(fs::u8path(args[0]), ec);
        if (!ec) args[0] = abs.u8string();
    }
    std::string why;
    const int status = runProgram(args, cwd, ProgramOutput::Inherit, &why);
    // An empty `why` means the tool ran, so its status is returned even when non-zero and the
    // caller reports that failure. Callers skip their own message on kToolNotStarted because it
    // has been logged here.
    if (why.empty()) return status;
    logError("cannot run '" + (argv.empty() ? std::string() : argv[0]) + "': " + why +
             "; install it or set " + selectVar + " to its path");
    return kToolNotStarted;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::u8path(path), ec);
}

std::string findTool(const std::string& name, const std::vector<std::string>& candidates,
                     const char* envVar) {
    // The variable is taken without checking that the file exists; a wrong path shows up when the
    // tool is started.
    if (const char* v = std::getenv(envVar); v && *v) return v;
    for (const std::string& c : candidates)
        if (exists(c)) return c;
    return name;
}

std::string findFlutter(const std::string& projectDir) {
    // The project's own SDK comes before the environment variable, the reverse of findTool's
    // order, so a project that pins an SDK keeps it.
    const std::string local = (fs::u8path(projectDir) / ".fvm/flutter_sdk/bin/flutter").u8string();
    if (exists(local)) return local;
    if (const char* v = std::getenv("QEL_FLUTTER"); v && *v) return v;
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) return "flutter";
    for (const char* rel :
         {"/.flutter/bin/flutter", "/flutter/bin/flutter", "/fvm/default/bin/flutter"}) {
        const std::string p = std::string(home) + rel;
        if (exists(p)) return p;
    }
    return "flutter";
}

// Decided at compile time; whatever is neither Windows nor Apple counts as Linux.
std::string hostPlatform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

bool isFlutterProject(const std::string& dir) {
    return exists((fs::u8path(dir) / "pubspec.yaml").u8string());
}

std::string finalComponent(const std::string& dir) {
    return fs::u8path(dir).filename().u8string();
}

}  // namespace qor::build

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI* host) {
    // Both the host's log function and the returned descriptor are used after this call: the
    // pointer is kept in gLog, and the descriptor has static storage, so it outlives the call.
    if (host) qor::build::gLog = host->log;
    return &qor::build::kDescriptor;
}

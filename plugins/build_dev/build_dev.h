// The build plug-in's pieces: the parsed command line, logging, tool lookup and the builds.
// Programs are run with an argument vector (qor/base/process.h), never through a shell, so no
// character of a project path, a source name or a value is interpreted.
#pragma once

#include <string>
#include <vector>

namespace qor::build {

// The command line of `qel build`.
struct Options {
    std::string dir;
    std::string out;
    std::string name;
    std::string version;
    std::string desc;
    std::string entry;
    std::string platform;
    std::string sysroot;
    std::string clang;
    std::string target;
    std::string arch;
    std::string mode;
    std::string flavor;
    std::vector<std::string> dartDefines;
    std::vector<std::string> flutterArgs;
    bool pubGet = false;
    bool portable = false;
    std::vector<std::string> includes;
    bool keep = false;
    bool verbose = false;
    bool debug = false;
    bool exceptions = false;
    bool forceFlutter = false;
    bool forceCpp = false;
};

// Through the host's log (level 3), and as "qel-build-dev: MSG" on standard error.
void logError(const std::string& msg);
// Through the host's log (level 1), and as "MSG" on standard output.
void logInfo(const std::string& msg);

// Runs a tool in `cwd` (empty: this process's directory) and waits: its exit status, or
// kToolNotStarted when it could not be started; that is reported here, with `selectVar`, the
// variable that chooses the tool.
constexpr int kToolNotStarted = -1;
int runTool(const std::vector<std::string>& argv, const std::string& cwd, const char* selectVar);

// $envVar when set and not empty, else the first candidate that exists, else `name`.
std::string findTool(const std::string& name, const std::vector<std::string>& candidates,
                     const char* envVar);
// The Flutter tool: a project-local SDK, $QEL_FLUTTER, an SDK in the home directory, or
// "flutter" from PATH.
std::string findFlutter(const std::string& projectDir);
// The Flutter target name of the platform this plug-in is built for.
std::string hostPlatform();
// Whether `path` exists (any file type; an error counts as no).
bool exists(const std::string& path);
// Whether `dir` holds a pubspec.yaml.
bool isFlutterProject(const std::string& dir);
// The last component of `dir` as a path ("" when it ends with a separator).
std::string finalComponent(const std::string& dir);

int buildFlutter(const Options& o);
int buildFlutterPortable(const Options& o);
int buildCpp(const Options& o);

}  // namespace qor::build

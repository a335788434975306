// Commands that run, pack and inspect bytecode apps, and launch the store. Each is called on
// the main thread with its command line already read and returns the process exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor {

// Runs a bytecode module (or assembly text, assembled first) with the path and
// argv[first..argc-1] as its arguments.
int cmdRunModuleFile(const char* path, int argc, char** argv, int first);
// Runs the bytecode entry that an app container's manifest names (its "entry" member, else
// the first .qelb or .qela file).
int cmdRunAppContainer(const char* path, int argc, char** argv, int first);
// Runs a module image on a fresh window host with `args` as its arguments: the guest's exit
// code, or 1 with "qel run: LABEL: reason" on standard error when it fails to load, traps or
// runs out of memory.
int runQelbBlob(const uint8_t* image, size_t size, const std::vector<std::string>& args,
                const std::string& label);
// The "entry" member of a manifest's top-level object ("" when absent); false with a reason
// when the manifest is no JSON object or the member is not a string.
bool manifestEntry(const std::string& manifest, std::string& entry, std::string& err);
// Launches the software store: a bytecode store run here (`qelb`, else the places it is looked
// for; it gets argv[2..] as its arguments), else a native store application started detached
// (unpacked from the store container `qel` or the one in the store directory, or found already
// unpacked, or built from its Flutter project). Empty paths were not given.
int cmdStore(const std::string& qelb, const std::string& qel, int argc, char** argv);

// What `qel pack` was given: a module, assembly text, any file or an app directory.
struct PackAppRequest {
    std::string input;
    std::optional<std::string> out, name, desc, assets;
    std::string version;
};
int cmdPackApp(const PackAppRequest& req);
// Prints a container's manifest: as stored with `json`, else its fields.
int cmdAppInfo(const char* path, bool json);
// What `qel pack-apk` was given.
struct PackApkRequest {
    std::string input;
    std::optional<std::string> out, name, package;
};
int cmdPackApk(const PackApkRequest& req);

// The last '/'-separated component of a path without its extension (a leading dot is no
// extension), trailing '/' left off: "dir/hello.qelb" -> "hello", ".hidden" -> ".hidden",
// "x/" -> "x"; "." and ".." give the name of the directory they stand for ("app" for "/").
std::string baseName(const std::string& path);
// The directory of the running program (no trailing separator); "" when it cannot be found.
std::string exeDirOf();
// The path (dir + "/" + name) of the first entry of `dir`, in listing order, that is a regular
// file (links followed) with an execute bit and whose name has no '.' or ends in ".sh"; ""
// when there is none or the directory cannot be read.
std::string findExecutableIn(const std::string& dir);

}  // namespace qor

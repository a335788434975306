// Commands that run, pack and inspect bytecode apps, and launch the store. Each is called on
// the main thread with the process's argument vector and returns the process exit code.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Launches the software store: a bytecode store run here, else a native store application
// started detached (unpacked from a store container first, or found already unpacked, or
// built from its Flutter project).
int cmdStore(int argc, char** argv);
int cmdPackApp(int argc, char** argv);
int cmdAppInfo(int argc, char** argv);
int cmdPackApk(int argc, char** argv);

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

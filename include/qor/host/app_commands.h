// Commands that run, pack and inspect bytecode apps, and launch the store. Each is called on
// the main thread with the process's argument vector and returns the process exit code.
#pragma once

#include <string>

namespace qor {

// Runs a bytecode module (or assembly text, assembled first) with the path and
// argv[first..argc-1] as its arguments.
int cmdRunModuleFile(const char* path, int argc, char** argv, int first);
// Runs the bytecode entry that an app container's manifest names.
int cmdRunAppContainer(const char* path, int argc, char** argv, int first);
int cmdStore(int argc, char** argv);
int cmdPackApp(int argc, char** argv);
int cmdAppInfo(int argc, char** argv);
int cmdPackApk(int argc, char** argv);

// The last '/'-separated component of a path without its extension (a leading dot is no
// extension): "dir/hello.qelb" -> "hello", ".hidden" -> ".hidden", "x/" -> "".
std::string baseName(const std::string& path);
// The directory of the running program (no trailing separator); "" when it cannot be found.
std::string exeDirOf();

}  // namespace qor

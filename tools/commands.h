// The built-in commands of qel, grouped by topic. Each returns the process exit code.
#pragma once

#include <string>

#include "options.h"

namespace qel {

// True when the word after the command is -h or --help: the command then prints its usage
// lines to standard output and ends with 0.
bool commandHelpAsked(int argc, char** argv);
// Prints the command's help to standard output in the language that the words after the help
// word ask for; returns 0.
int showHelp(Command cmd, int argc, char** argv);

// Model commands through runtime plug-ins.
int cmdChat(int argc, char** argv);
int cmdRunModel(int argc, char** argv);
int cmdBench(int argc, char** argv);

// Conversion and tuning.
int cmdConvert(int argc, char** argv);
int cmdTune(int argc, char** argv);

// Plug-in, device and container inspection. `word` is argv[1].
int cmdListing(int argc, char** argv);
int cmdLs(int argc, char** argv);
int cmdPlugins(int argc, char** argv);
int cmdInfo(int argc, char** argv);
int cmdType(int argc, char** argv);

// App containers and the store, read here and handed to the host.
int cmdStore(int argc, char** argv);
int cmdPack(int argc, char** argv);
int cmdAppInfo(int argc, char** argv);
int cmdPackApk(int argc, char** argv);

// Package commands.
int cmdPackage(int argc, char** argv);
int cmdUpgrade(int argc, char** argv);

}  // namespace qel

// Starting external programs with an argument vector: no shell ever sees an argument, so no
// character of a path, a name or a value is interpreted. POSIX builds only.
#pragma once

#include <string>
#include <vector>

namespace qor {

// Where a waited-for program's standard output and error go.
enum class ProgramOutput {
    Inherit,         // this process's (flushed first)
    StderrToStdout,  // both to this process's standard output
    Discard,         // both to /dev/null
};

// Runs argv[0] (searched on PATH when it holds no '/') with `argv`, in directory `cwd` (empty:
// this process's), and waits for it. Standard input is this process's. Returns the exit status,
// 128 + N when signal N ended it, and 127 when it could not be started (as a shell would answer
// for a missing program); then `startError`, when given, receives the reason ("No such file or
// directory"), and is left alone otherwise.
int runProgram(const std::vector<std::string>& argv, const std::string& cwd = std::string(),
               ProgramOutput output = ProgramOutput::Inherit, std::string* startError = nullptr);

// Starts argv[0] (searched on PATH when it holds no '/') with `argv` detached from this
// process: in a session of its own, with standard input, output and error on /dev/null and no
// other descriptor of this process, not waited for. Returns once the program has been executed
// or has failed to start; false with the reason in `err` when it could not be started.
bool startDetached(const std::vector<std::string>& argv, std::string& err);

}  // namespace qor

// Running a bytecode module on the UI host: the one entry that programs running apps call.
//
//   qor::qelb::VmConfig cfg;            // args, output sinks, memory cap, step limit
//   cfg.args = {"app.qelb", "first"};
//   std::string err;
//   int rc = qor::qelui::runWithHost(image, size, cfg, err);
//   if (rc < 0) fprintf(stderr, "...: %s\n", err.c_str());   // load failure, trap, no memory
//
// A fresh RuntimeHost serves the run as cfg.ui (any ui given is replaced) and is destroyed
// before the call returns, which closes the app's window. An allocation failure anywhere in
// the run (the machine or the host, a window too large for memory) ends it like a trap: -1
// with a message, never an abrupt exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qor/qelb/vm.h"

namespace qor::qelui {

// The guest's exit code (0 or more), or -1 with `err` set.
int runWithHost(const uint8_t* image, size_t size, qelb::VmConfig config, std::string& err);

}  // namespace qor::qelui

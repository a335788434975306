// Helpers for the bytecode tests: assemble text, run modules, capture their output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/vm.h"

namespace qelbtest {

using namespace qor::qelb;

inline Module asmText(const std::string& text) {
    Module m;
    std::string err;
    EXPECT_TRUE(assemble(text, m, err)) << err << "\n" << text;
    return m;
}

struct RunResult {
    int code = 0;
    std::string err;
    std::string out;     // what the program wrote to standard output
    std::string errOut;  // ... and to standard error
    uint64_t steps = 0;
};

inline RunResult runBytes(const std::vector<uint8_t>& bytes, VmConfig cfg = {}) {
    RunResult r;
    cfg.stdoutWrite = [&r](const char* p, size_t n) { r.out.append(p, n); };
    cfg.stderrWrite = [&r](const char* p, size_t n) { r.errOut.append(p, n); };
    Vm vm;
    r.code = vm.load(bytes.data(), bytes.size(), cfg, r.err) ? vm.run(r.err) : -1;
    r.steps = vm.steps();
    return r;
}

inline RunResult runMod(const Module& m, VmConfig cfg = {}) {
    return runBytes(writeModule(m), std::move(cfg));
}

inline RunResult runText(const std::string& text, VmConfig cfg = {}) {
    return runMod(asmText(text), std::move(cfg));
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

// The tail of a program that writes the 8 bytes at guest address 0 to standard output and
// returns; `s` is the first of three free slots.
inline std::string writeQword(unsigned s) {
    auto n = [&](unsigned k) { return std::to_string(s + k); };
    return "  const.i32 a=" + n(0) + " bits=1\n  const.i32 a=" + n(1) +
           " bits=0\n  const.i32 a=" + n(2) + " bits=8\n  syscall a=1 b=4294967295 c=" + n(0) +
           "\n  ret a=4294967295\n";
}

inline uint64_t qword(const std::string& s) {
    uint64_t v = 0;
    EXPECT_EQ(s.size(), 8u);
    if (s.size() == 8) std::memcpy(&v, s.data(), 8);
    return v;
}

}  // namespace qelbtest

// The bytecode virtual machine: its configuration, the view of guest memory that host calls
// receive, the machine object and the one-call entry point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qor::qelb {

class UiHost;  // the window and UI host interface, borrowed through VmConfig::ui

// What the caller decides about a run.
struct VmConfig {
    UiHost* ui = nullptr;  // borrowed; null runs without a host
    std::vector<std::string> args;
    std::vector<std::string> env;  // the program's environment; the process's is never used
    std::function<void(const char*, size_t)> stdoutWrite;  // empty: the process's stdout
    std::function<void(const char*, size_t)> stderrWrite;  // empty: the process's stderr
    uint64_t maxMemoryBytes = 4294967296ull;               // enforced at load and at every growth
    uint32_t stepLimit = 0;  // most instructions a run may execute; 0: none
};

// Guest memory as host calls see it; valid only during the call that received it. The byte
// just past the end (base[size]) is always a zero byte owned by the machine, so a reader of a
// NUL-terminated text never leaves the buffer.
struct GuestMem {
    const uint8_t* base = nullptr;
    uint64_t size = 0;

    // The NUL-terminated text at `ptr`, or "" when `ptr` lies outside memory.
    const char* str(uint32_t ptr) const;
    // The `len` bytes at `addr`, or "" unless they lie wholly inside memory.
    static std::string str(GuestMem m, uint32_t addr, uint32_t len);
    // Copies between guest memory and the host; false (nothing copied) unless the whole range
    // lies inside memory.
    bool read(uint32_t addr, void* dst, uint32_t count) const;
    bool write(uint32_t addr, const void* src, uint32_t count) const;
    bool writeU32(uint32_t addr, uint32_t value) const;
};

// One machine runs one module once: load, run, destroy.
class Vm {
  public:
    struct Impl;

    Vm();
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    // Reads the module, copies the configuration, sets up globals and guest memory. On failure
    // returns false with `err` set ("qelb: ..."); `err` is untouched on success.
    bool load(const uint8_t* buf, size_t size, const VmConfig& cfg, std::string& err);
    // Runs the entry function: the exit code of an exit call, 0 when the entry function
    // returns, -1 with `err` set ("qelb trap: ..." or "qelb: ...") on failure.
    int run(std::string& err);

    // Instructions counted against the step limit (counted only while a limit is set).
    uint64_t steps() const;

    Impl* impl() { return impl_; }

  private:
    Impl* impl_;
};

// Creates a machine, loads and runs the module; -1 with `err` set when loading fails. Callers
// pass an empty `err`: it is never cleared.
int runModule(const uint8_t* buf, size_t size, const VmConfig& cfg, std::string& err);

}  // namespace qor::qelb

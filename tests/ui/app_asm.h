// Writes small bytecode apps as assembly text: constants, text in guest memory, system calls
// with constant or slot arguments, and jumps to labels.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "qor/qelb/syscall.h"

namespace ui_test {

// A system-call argument: a constant, or the value of a slot.
struct Arg {
    bool slot;
    uint32_t v;
};
inline Arg K(uint32_t v) {
    return {false, v};
}
inline Arg K(int32_t v) {
    return {false, static_cast<uint32_t>(v)};
}
inline Arg S(uint32_t slot) {
    return {true, slot};
}

class AppAsm {
  public:
    static constexpr uint32_t kArgSlot = 16;  // system-call arguments go to slots 16..21
    static constexpr uint32_t kNumBuf = 512;  // where printNum formats

    explicit AppAsm(int memPages = 2) : pages_(memPages) {}

    void op(const std::string& line) {
        lines_.push_back("  " + line);
        ++pc_;
    }
    void konst(uint32_t slot, uint32_t v) {
        op("const.i32 a=" + std::to_string(slot) + " bits=" + std::to_string(v));
    }
    // NUL-terminated bytes at addr (slot 0 holds 0: the address base).
    void str(uint32_t addr, const std::string& s) {
        for (size_t i = 0; i <= s.size(); ++i) {
            konst(1, i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
            op("store8.i32 a=0 b=1 c=" + std::to_string(addr + i));
        }
    }
    // The call's result goes to slot `result`, or nowhere.
    void sys(uint32_t no, std::initializer_list<Arg> args, int result = -1) {
        uint32_t i = kArgSlot;
        for (const Arg& a : args) {
            if (a.slot)
                op("mov.i32 a=" + std::to_string(i) + " b=" + std::to_string(a.v));
            else
                konst(i, a.v);
            ++i;
        }
        op("syscall a=" + std::to_string(no) +
           " b=" + std::to_string(result < 0 ? 0xFFFFFFFFu : uint32_t(result)) +
           " c=" + std::to_string(kArgSlot));
    }
    // Writes the NUL-terminated text at addr to standard output.
    void print(uint32_t addr) { sys(qor::qelb::SYS_WRITE, {K(1u), K(addr), K(0u)}); }
    // Writes the decimal value of a slot to standard output.
    void printNum(uint32_t slot) {
        sys(qor::qelb::SYS_FMT_NUM, {K(kNumBuf), K(32u), S(slot), K(0u), K(0u)});
        print(kNumBuf);
    }

    int label() {
        labelPc_.push_back(-1);
        return int(labelPc_.size()) - 1;
    }
    void bind(int l) { labelPc_[size_t(l)] = pc_; }
    void jmp(int l) { op("jmp a=@" + std::to_string(l)); }
    void jz(uint32_t slot, int l) {
        op("jz a=@" + std::to_string(l) + " b=" + std::to_string(slot));
    }
    void jnz(uint32_t slot, int l) {
        op("jnz a=@" + std::to_string(l) + " b=" + std::to_string(slot));
    }
    void exit(uint32_t code) { sys(qor::qelb::SYS_EXIT, {K(code)}); }

    std::string text() const {
        std::string out = "QELB entry=0 mem=" + std::to_string(pages_) + "\n";
        out += "func 0 main params=0 rets=0 slots=64\n";
        for (std::string l : lines_) {
            const size_t at = l.find("a=@");
            if (at != std::string::npos) {
                size_t end = at + 3;
                while (end < l.size() && l[end] != ' ') ++end;
                const int id = std::stoi(l.substr(at + 3, end - at - 3));
                l.replace(at + 2, end - at - 2, std::to_string(labelPc_[size_t(id)]));
            }
            out += l + "\n";
        }
        out += "  ret a=4294967295\n";
        return out;
    }

  private:
    int pages_;
    int pc_ = 0;
    std::vector<std::string> lines_;
    std::vector<int> labelPc_;
};

}  // namespace ui_test

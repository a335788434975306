// The apps that the run tests start: an event echo (opens a window, draws, prints "ready",
// then prints every event until the window pump says stop, and exits with 3) and a frame
// counter (presents N frames of changing colour).
#pragma once

#include <functional>
#include <string>

#include "app_asm.h"
#include "qor/qelb/syscall.h"

namespace ui_test {

namespace sys = qor::qelb;

// Fixed addresses of the texts the apps print.
constexpr uint32_t kSpace = 1000, kNewline = 1004, kEv = 1008, kReady = 1016, kTitle = 1040;

inline void printTexts(AppAsm& a) {
    a.str(kSpace, " ");
    a.str(kNewline, "\n");
    a.str(kEv, "ev ");
    a.str(kReady, "ready\n");
}

// Prints "ev KIND X Y" for every event waiting; kind in slot 32.
inline void echoEvents(AppAsm& a, int loop, int done) {
    a.bind(loop);
    a.sys(sys::SYS_POLL_EVENT, {}, 32);
    a.jz(32, done);
    a.sys(sys::SYS_EVENT_X, {}, 33);
    a.sys(sys::SYS_EVENT_Y, {}, 34);
    a.print(kEv);
    a.printNum(32);
    a.print(kSpace);
    a.printNum(33);
    a.print(kSpace);
    a.printNum(34);
    a.print(kNewline);
    a.jmp(loop);
}

inline std::string echoApp(const std::string& title, int w, int h,
                           const std::function<void(AppAsm&)>& draw) {
    AppAsm a;
    printTexts(a);
    a.str(kTitle, title);
    a.sys(sys::SYS_WIN_OPEN, {K(kTitle), K(uint32_t(title.size())), K(w), K(h), K(0u)}, 30);
    draw(a);
    a.sys(sys::SYS_PRESENT, {});
    a.print(kReady);
    const int loop = a.label(), poll = a.label(), idle = a.label(), closed = a.label();
    const int drain = a.label(), end = a.label();
    a.bind(loop);
    a.sys(sys::SYS_WIN_PUMP, {}, 31);
    a.jz(31, closed);
    echoEvents(a, poll, idle);
    a.bind(idle);
    a.sys(sys::SYS_SLEEP_MS, {K(2u)});
    a.sys(sys::SYS_PRESENT, {});
    a.jmp(loop);
    a.bind(closed);
    echoEvents(a, drain, end);
    a.bind(end);
    a.exit(3);
    return a.text();
}

// Prints each of its arguments on a line of its own and exits with their count.
inline std::string argsApp() {
    AppAsm a;
    a.str(kNewline, "\n");
    a.sys(sys::SYS_ARGS_GET, {K(2048u), K(2064u), K(4096u)});
    a.op("load.i32 a=40 b=0 c=2048");  // the count
    a.konst(41, 0);
    a.konst(43, 4);
    a.konst(44, 1);
    const int loop = a.label(), done = a.label();
    a.bind(loop);
    a.op("lt_s.i32 a=42 b=41 c=40");
    a.jz(42, done);
    a.op("mul.i32 a=45 b=41 c=43");
    a.op("load.i32 a=46 b=45 c=2064");  // the pointer to argument i
    a.sys(sys::SYS_WRITE, {K(1u), S(46), K(0u)});
    a.print(kNewline);
    a.op("add.i32 a=41 b=41 c=44");
    a.jmp(loop);
    a.bind(done);
    a.op("syscall a=0 b=4294967295 c=40");
    return a.text();
}

// Presents `frames` frames, frame k cleared to base + k, then exits with `code`.
inline std::string framesApp(int w, int h, uint32_t base, int frames, uint32_t code) {
    AppAsm a;
    a.str(kTitle, "frames");
    a.sys(sys::SYS_WIN_OPEN, {K(kTitle), K(6u), K(w), K(h), K(0u)});
    a.konst(40, 0);
    a.konst(41, 1);
    a.konst(43, uint32_t(frames));
    a.konst(45, base);
    const int loop = a.label();
    a.bind(loop);
    a.op("add.i32 a=44 b=45 c=40");
    a.sys(sys::SYS_CLEAR, {S(44)});
    a.sys(sys::SYS_PRESENT, {});
    a.op("add.i32 a=40 b=40 c=41");
    a.op("ne.i32 a=42 b=40 c=43");
    a.jnz(42, loop);
    a.exit(code);
    return a.text();
}

}  // namespace ui_test

// A draw-loop app at 900 x 600 (clear, 200 rectangles that move each frame, a line of text,
// present, pump) run on the UI host for a fixed number of frames: frames per second without
// a display (no dumps) and, when DISPLAY is set, in its window. Also the cost of one long
// line of text on its own.
//
//   build/bin/ui_draw_bench [frames]          (default 2000)
//   xvfb-run -s "-screen 0 1280x1024x24" build/bin/ui_draw_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_asm.h"
#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/syscall.h"
#include "qor/ui/run_module.h"
#include "qor/ui/runtime_host.h"

namespace {

namespace sys = qor::qelb;
using ui_test::K;
using ui_test::S;

std::string drawLoop() {
    ui_test::AppAsm a;
    a.str(1024, "bench");
    a.str(1100, "qel draw loop: 200 rectangles, one line of text, present");
    a.sys(sys::SYS_WIN_OPEN, {K(1024u), K(5u), K(900), K(600), K(0u)});
    a.konst(40, 0);  // frame
    a.konst(50, 1);
    a.konst(51, 200);
    a.konst(52, 37);
    a.konst(53, 53);
    a.konst(54, 860);
    a.konst(55, 560);
    a.konst(56, 0x010203);
    a.konst(57, 3);
    a.konst(58, 0xFF000000u);  // opaque
    const int frame = a.label(), rect = a.label(), done = a.label();
    a.bind(frame);
    a.sys(sys::SYS_WIN_PUMP, {}, 30);
    a.jz(30, done);
    a.sys(sys::SYS_CLEAR, {K(0xFF101418u)});
    a.konst(41, 0);  // rectangle
    a.bind(rect);
    a.op("mul.i32 a=42 b=41 c=52");
    a.op("mul.i32 a=43 b=40 c=57");
    a.op("add.i32 a=42 b=42 c=43");
    a.op("rem_u.i32 a=42 b=42 c=54");  // x
    a.op("mul.i32 a=44 b=41 c=53");
    a.op("add.i32 a=44 b=44 c=40");
    a.op("rem_u.i32 a=44 b=44 c=55");  // y
    a.op("mul.i32 a=45 b=41 c=56");
    a.op("or.i32 a=45 b=45 c=58");  // colour
    a.sys(sys::SYS_RECT, {S(42), S(44), K(40), K(30), S(45)});
    a.op("add.i32 a=41 b=41 c=50");
    a.op("lt_u.i32 a=46 b=41 c=51");
    a.jnz(46, rect);
    a.sys(sys::SYS_TEXT, {K(10), K(560), K(1100u), K(0u), K(0xFFFFFFFFu), K(1)});
    a.sys(sys::SYS_PRESENT, {});
    a.op("add.i32 a=40 b=40 c=50");
    a.jmp(frame);
    a.bind(done);
    return a.text();
}

double runFrames(const std::vector<uint8_t>& image, int frames) {
    setenv("QEL_UI_EXIT_AFTER", std::to_string(frames).c_str(), 1);
    qor::qelb::VmConfig cfg;
    cfg.args = {"bench"};
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = qor::qelui::runWithHost(image.data(), image.size(), cfg, err);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
        std::fprintf(stderr, "ui_draw_bench: run failed (%d): %s\n", rc, err.c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    qor::qelb::Module m;
    std::string err;
    if (frames < 1 || !qor::qelb::assemble(drawLoop(), m, err)) {
        std::fprintf(stderr, "ui_draw_bench: %s\n",
                     frames < 1 ? "frames must be at least 1" : err.c_str());
        return 2;
    }
    const std::vector<uint8_t> image = qor::qelb::writeModule(m);
    unsetenv("QEL_UI_DUMP");
    const char* display = std::getenv("DISPLAY");
    const std::string shown = display ? display : "";

    unsetenv("DISPLAY");
    double s = runFrames(image, frames);
    std::printf("headless: %d frames in %.3f s: %.0f frames/s\n", frames, s, frames / s);
    if (!shown.empty()) {
        setenv("DISPLAY", shown.c_str(), 1);
        s = runFrames(image, frames);
        std::printf("window on %s: %d frames in %.3f s: %.0f frames/s\n", shown.c_str(), frames, s,
                    frames / s);
        unsetenv("DISPLAY");
    }

    // One line of 4096 glyphs at scale 1, and 256 at scale 3, with the default font.
    qor::qelui::RuntimeHost h;
    h.winOpen("text", 900, 600, 0);
    std::string line(4096, 'W');
    const int reps = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) h.text(0, 300, line, 0xFFFFFFFFu, 1);
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        reps;
    std::printf("text: 4096 glyphs of %dx%d in one call: %.1f us (57 fit on the canvas)\n",
                h.glyphWidth(), h.glyphHeight(), us);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) h.text(0, 0, line.substr(0, 18), 0xFFFFFFFFu, 3);
    us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         reps;
    std::printf("text: 18 glyphs at scale 3: %.1f us\n", us);
    return 0;
}

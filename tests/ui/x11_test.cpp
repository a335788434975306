// The window in a private Xvfb server: input from xdotool turned into events, the pixels on
// the screen, repainting after an expose, the close request, the device-pixel ratio, and an
// app run by qel that draws, takes clicks and keys and ends with its exit code.
//
// The module headers come first: their opcode names (O_TRUNC) are macros in <fcntl.h>.
#include "qor/qelb/syscall.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps.h"
#include "child.h"
#include "env_guard.h"
#include "process.h"
#include "psf_fixture.h"
#include "qor/ui/runtime_host.h"
#include "qor/ui/window.h"
#include "reference.h"
#include "temp_dir.h"
// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::runProcess;
using qel::testing::TempDir;
using ui_test::Child;
using ui_test::EnvGuard;
using ui_test::Xvfb;

const char* const kXdotool = "/usr/bin/xdotool";

#define NEED_XVFB(x)                                                           \
    if (!(x).ok()) GTEST_SKIP() << "no X server for this test: " << (x).why(); \
    if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed"

std::string show(const qor::ui::InputEvent& e) {
    std::string s = std::to_string(e.type);
    if (e.type == qor::ui::kEventKey) {
        if (e.key) {
            char k[16];
            std::snprintf(k, sizeof k, " key %04X", e.key);
            s += k;
        } else {
            s += " text " + e.text;
        }
        return s + " mods " + std::to_string(e.mods);
    }
    return s + " " + std::to_string(e.x) + "," + std::to_string(e.y);
}

// Pumps the window until `done` says so (or five seconds pass), collecting its events.
template <typename Done>
std::vector<std::string> pumpUntil(qor::ui::Window& w, Done done, double seconds = 5) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        w.pump();
        qor::ui::InputEvent ev;
        while (w.nextInput(ev)) got.push_back(show(ev));
        if (done(got)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

// Runs xdotool on the test's display while the window is pumped; the events seen until it
// has finished and `settle` more are quiet.
std::vector<std::string> drive(const Xvfb& x, qor::ui::Window& w,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    Child xd(argv, {{"DISPLAY", x.display()}});
    std::vector<std::string> got;
    bool exited = false;
    auto quietSince = std::chrono::steady_clock::now();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        w.pump();
        qor::ui::InputEvent ev;
        while (w.nextInput(ev)) {
            got.push_back(show(ev));
            quietSince = std::chrono::steady_clock::now();
        }
        if (!exited && waitpid(xd.pid(), nullptr, WNOHANG) == xd.pid()) {
            exited = true;
            quietSince = std::chrono::steady_clock::now();
        }
        if (exited &&
            std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(300))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

TEST(X11Window, PointerAndWheel) {
    Xvfb x;
    NEED_XVFB(x);
    EnvGuard env{{"DISPLAY", x.display()}};
    qor::ui::Window w(120, 90, "pointer");
    ASSERT_EQ(w.backend, "x11");
    ASSERT_NE(w.nativeHandle(), 0u);
    EXPECT_EQ(drive(x, w,
                    {"mousemove", "30", "40", "click", "1", "click", "4", "click", "5", "click",
                     "3", "mousemove", "200", "200"}),
              (std::vector<std::string>{"5 30,40", "1 30,40", "1 30,40", "5 30,40", "4 -1,0",
                                        "5 30,40", "4 1,0"}));
    EXPECT_FALSE(w.buttonHeld());
    runProcess({kXdotool, "mousemove", "7", "8", "mousedown", "1"}, {{"DISPLAY", x.display()}});
    pumpUntil(w, [](const std::vector<std::string>& g) { return g.size() >= 2; });
    EXPECT_TRUE(w.buttonHeld());
    runProcess({kXdotool, "mouseup", "1"}, {{"DISPLAY", x.display()}});
    const std::vector<std::string> up = pumpUntil(w, [](auto& g) { return !g.empty(); });
    EXPECT_EQ(up, std::vector<std::string>{"1 7,8"});
    EXPECT_FALSE(w.buttonHeld());
}

TEST(X11Window, KeysAndTypedText) {
    Xvfb x;
    NEED_XVFB(x);
    // Bound beforehand, so that xdotool need not change the key mapping while it types.
    x.bindKeysyms({XK_eacute, 0x10020AC, XK_Cyrillic_zhe, 0x101F600, 0x100E000, 0x1000085});
    EnvGuard env{{"DISPLAY", x.display()}};
    qor::ui::Window w(120, 90, "keys");
    ASSERT_EQ(w.backend, "x11");
    // Typed text: characters without control and private-use ones (U+E000, U+0085).
    EXPECT_EQ(
        drive(x, w,
              {"type", "--delay", "20",
               "aA\xC3\xA9\xE2\x82\xAC\xD0\xB6\xF0\x9F\x98\x80\xEE\x80\x80\xC2\x85 "}),
        (std::vector<std::string>{"2 text a mods 0", "2 text A mods 1", "2 text \xC3\xA9 mods 0",
                                  "2 text \xE2\x82\xAC mods 0", "2 text \xD0\xB6 mods 0",
                                  "2 text \xF0\x9F\x98\x80 mods 0", "2 text   mods 0"}));
    // Keys of the key table with their modifiers; Ctrl and Alt chords type nothing.
    EXPECT_EQ(
        drive(x, w,
              {"key",       "--delay",   "20",         "Left",      "shift+Tab",      "ctrl+c",
               "alt+F4",    "ctrl+Left", "shift+Home", "alt+Right", "ctrl+shift+End", "Delete",
               "KP_Delete", "Return",    "KP_Enter",   "BackSpace", "Escape",         "Up",
               "Down",      "Tab",       "F1",         "Shift_L",   "alt+x"}),
        (std::vector<std::string>{"2 key FF51 mods 0", "2 key FF09 mods 1", "2 key FF51 mods 2",
                                  "2 key FF50 mods 1", "2 key FF53 mods 4", "2 key FF57 mods 3",
                                  "2 key FF9F mods 0", "2 key FF9F mods 0", "2 key FF0D mods 0",
                                  "2 key FF0D mods 0", "2 key FF08 mods 0", "2 key FF1B mods 0",
                                  "2 key FF52 mods 0", "2 key FF54 mods 0", "2 key FF09 mods 0"}));
    EXPECT_NE(w.nativeHandle(), 0u);  // Alt+F4 did not close it

    // A key held down past the auto-repeat delay is one key event.
    EXPECT_EQ(drive(x, w, {"keydown", "Left", "sleep", "1.2", "keyup", "Left"}),
              std::vector<std::string>{"2 key FF51 mods 0"});
}

TEST(X11Window, ShowsFramesRepaintsAndCloses) {
    Xvfb x;
    NEED_XVFB(x);
    EnvGuard env{{"DISPLAY", x.display()}, {"QEL_UI_DUMP", "1"}};
    qor::ui::Window w(50, 40, "frames");
    ASSERT_EQ(w.backend, "x11");
    const ::Window id = w.nativeHandle();
    ASSERT_EQ(x.windowOf(getpid()), id);

    ui_test::Ref want(50, 40);
    want.clear(0xFF204060u);
    want.fillRect(5, 6, 20, 10, 0xFFFF8000u);
    want.circle(30, 25, 8, 0x11AABBCCu);
    w.canvas.clear(0xFF204060u);
    w.canvas.fillRect(5, 6, 20, 10, 0xFFFF8000u);
    w.canvas.circle(30, 25, 8, 0x11AABBCCu);
    w.present();
    std::vector<uint32_t> rgb;
    for (uint32_t p : want.px) rgb.push_back(p & 0xFFFFFF);
    int gw = 0, gh = 0;
    EXPECT_EQ(x.pixels(id, gw, gh), rgb);
    EXPECT_EQ(gw * 100 + gh, 5040);

    // Covered and uncovered: the window shows the last frame again, not what was drawn since.
    w.canvas.clear(0xFFFFFFFFu);
    const ::Window cover =
        XCreateSimpleWindow(x.d(), DefaultRootWindow(x.d()), 0, 0, 100, 100, 0, 0, 0x123456);
    XMapRaised(x.d(), cover);
    XSync(x.d(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XDestroyWindow(x.d(), cover);
    XSync(x.d(), False);
    std::vector<uint32_t> now;
    pumpUntil(
        w, [&](auto&) { return (now = x.pixels(id, gw, gh)) == rgb; }, 5);
    EXPECT_EQ(now, rgb);

    // The close request: two close events on the pump that meets it, and the window is gone.
    x.requestClose(id);
    bool closed = false;
    std::vector<std::string> events;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed && std::chrono::steady_clock::now() < until) {
        closed = !w.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(closed);
    qor::ui::InputEvent ev;
    while (w.nextInput(ev)) events.push_back(show(ev));
    EXPECT_EQ(events, (std::vector<std::string>{"3 0,0", "3 0,0"}));
    EXPECT_EQ(w.nativeHandle(), 0u);
    EXPECT_EQ(x.windowOf(getpid(), 0.5), 0u);
    EXPECT_TRUE(w.pump());
    // Frames after the close are counted, not dumped.
    ::unlink("/tmp/qel-ui-frame-001.ppm");
    w.present();
    EXPECT_FALSE(fs::exists("/tmp/qel-ui-frame-001.ppm"));
}

// A server without shared memory gets each frame in the request.
TEST(X11Window, FramesWithoutSharedMemory) {
    Xvfb x({"-extension", "MIT-SHM"});
    NEED_XVFB(x);
    EnvGuard env{{"DISPLAY", x.display()}};
    qor::ui::Window w(33, 17, "plain");
    ASSERT_EQ(w.backend, "x11");
    ui_test::Ref want(33, 17);
    want.clear(0xFF00FF00u);
    want.line(0, 0, 32, 16, 0xFFFF00FFu);
    w.canvas.clear(0xFF00FF00u);
    w.canvas.line(0, 0, 32, 16, 0xFFFF00FFu);
    w.present();
    std::vector<uint32_t> rgb;
    for (uint32_t p : want.px) rgb.push_back(p & 0xFFFFFF);
    int gw = 0, gh = 0;
    EXPECT_EQ(x.pixels(w.nativeHandle(), gw, gh), rgb);
}

TEST(X11Window, DevicePixelRatioAndReplacement) {
    Xvfb x;
    NEED_XVFB(x);
    EnvGuard env{{"DISPLAY", x.display()}, {"QEL_UI_FONT", "/nonexistent"}};
    const std::string res = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(x.d(), DefaultRootWindow(x.d()), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(res.data()),
                    int(res.size()));
    XSync(x.d(), False);
    {
        qor::ui::Window w(10, 10, "dpi");
        EXPECT_DOUBLE_EQ(w.devicePixelRatio(), 1.5);
    }
    XDeleteProperty(x.d(), DefaultRootWindow(x.d()), XA_RESOURCE_MANAGER);
    XSync(x.d(), False);

    qor::qelui::RuntimeHost h;
    ASSERT_TRUE(h.winOpen("first", 20, 10, 0));
    EXPECT_DOUBLE_EQ(h.window()->devicePixelRatio(), 1.0);
    const unsigned long first = h.window()->nativeHandle();
    ASSERT_EQ(x.windowOf(getpid()), first);
    ASSERT_TRUE(h.winOpen("second", 30, 10, 0));  // the first window closes
    const unsigned long second = h.window()->nativeHandle();
    EXPECT_NE(second, first);
    EXPECT_EQ(x.windowOf(getpid()), second);
    ::Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(x.d(), DefaultRootWindow(x.d()), &root, &parent, &kids, &n);
    for (unsigned i = 0; i < n; ++i) EXPECT_NE(kids[i], first);
    if (kids) XFree(kids);
}

// qel run of an app in the window: it draws, says "ready", prints the events it polls and
// exits with 3 once its window pump says stop.
TEST(QelRunX11, AnAppDrawsTakesInputAndExits) {
    Xvfb x;
    NEED_XVFB(x);
    TempDir tmp;
    ui_test::Psf2 font;
    ui_test::writeFile(tmp.file("font.psf"), font.bytes());
    const auto draw = [](ui_test::AppAsm& a) {
        namespace sys = qor::qelb;
        using ui_test::K;
        a.str(1100, "qel");
        a.sys(sys::SYS_CLEAR, {K(0xFF203040u)});
        a.sys(sys::SYS_RECT, {K(10), K(10), K(60), K(30), K(0xFFE0E000u)});
        a.sys(sys::SYS_CIRCLE, {K(120), K(60), K(25), K(0xFF00C0FFu)});
        a.sys(sys::SYS_LINE, {K(0), K(99), K(159), K(0), K(0xFFFFFFFFu), K(3)});
        a.sys(sys::SYS_TEXT, {K(20), K(70), K(1100u), K(0u), K(0xFF80FF80u), K(2)});
    };
    ui_test::writeFile(tmp.file("app.qela"), ui_test::echoApp("qel app", 160, 100, draw));
    Child app({QEL_EXE, "run", tmp.file("app.qela")}, {{"DISPLAY", x.display()},
                                                       {"QEL_UI_FONT", tmp.file("font.psf")},
                                                       {"QEL_UI_EXIT_AFTER", std::nullopt},
                                                       {"QEL_UI_SCRIPT", std::nullopt}});
    ASSERT_TRUE(app.waitFor("ready\n")) << app.err();
    const ::Window id = x.windowOf(app.pid());
    ASSERT_NE(id, 0u);

    ui_test::Ref want(160, 100);
    want.clear(0xFF203040u);
    want.fillRect(10, 10, 60, 30, 0xFFE0E000u);
    want.circle(120, 60, 25, 0xFF00C0FFu);
    want.line(0, 99, 159, 0, 0xFFFFFFFFu);
    want.text(20, 70, "qel", 0xFF80FF80u, 2, ui_test::glyphArea(font.count, font.glyphBytes()),
              int32_t(font.width), int32_t(font.height), int32_t(font.glyphBytes()),
              int32_t(font.count));
    std::vector<uint32_t> rgb;
    for (uint32_t p : want.px) rgb.push_back(p & 0xFFFFFF);
    int w = 0, h = 0;
    EXPECT_EQ(x.pixels(id, w, h), rgb);

    runProcess({kXdotool, "mousemove", "50", "60", "click", "1", "click", "5", "key", "Return",
                "type", "z"},
               {{"DISPLAY", x.display()}});
    const std::string events =
        "ev 5 50 60\nev 1 50 60\nev 1 50 60\nev 5 50 60\nev 4 1 0\n"
        "ev 2 0 0\nev 2 0 0\n";
    EXPECT_TRUE(app.waitFor(events)) << app.out();
    x.requestClose(id);
    EXPECT_EQ(app.finish(), 3) << app.err();
    EXPECT_EQ(app.out(), "ready\n" + events + "ev 3 0 0\nev 3 0 0\n");
    EXPECT_EQ(app.err(), "");
    EXPECT_EQ(x.windowOf(app.pid(), 0.2), 0u);
}

}  // namespace

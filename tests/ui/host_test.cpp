// The runtime host without a display: the click script, the order of window events and
// clicks, the frame stop, the inert operations, window replacement and the size limit.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env_guard.h"
#include "qor/ui/runtime_host.h"
#include "window_impl.h"

namespace {

using qor::qelui::RuntimeHost;
using ui_test::EnvGuard;

// The results of `polls` polls, as "0" or "x,y" for clicks, separated by blanks.
std::string pollRun(RuntimeHost& h, int polls) {
    std::string out;
    for (int i = 0; i < polls; ++i) {
        // Starting at -7 lets the run show that an empty poll writes 0 to both coordinates; if it
        // left them alone, the result would read "0?" and no expected string would match.
        int x = -7, y = -7;
        const int k = h.pollEvent(x, y);
        if (!out.empty()) out += ' ';
        out += k == 0 ? std::string(x == 0 && y == 0 ? "0" : "0?")
                      : std::to_string(k) + ":" + std::to_string(x) + "," + std::to_string(y);
    }
    return out;
}

// Each script is polled seven times, so the expected string also shows what follows once the
// entries run out. In the first case three polls answer 0 for wait3, the next two give the clicks
// in order, and the last two are empty.
TEST(ClickScript, EntriesWaitsAndOrder) {
    struct Case {
        const char* script;
        const char* polls;
    };
    // Waits in a row add up, so wait2;wait3 costs five polls, while zero and negative waits and
    // empty entries cost none. Text after a complete pair is dropped, as in 15,25px, but a blank
    // before the comma or a missing second number yields no click. Numbers outside the 32-bit
    // range are clamped to its ends.
    const std::vector<Case> cases = {
        {"wait3;100,50;200,60", "0 0 0 1:100,50 1:200,60 0 0"},
        {"10,20;wait2;30,40", "1:10,20 0 0 1:30,40 0 0 0"},
        {"wait0;wait-5;1,2", "1:1,2 0 0 0 0 0 0"},
        {"wait2;wait3;1,2", "0 0 0 0 0 1:1,2 0"},
        {"15,25px;abc;x;7", "1:15,25 0 0 0 0 0 0"},
        {"1,1;wait9", "1:1,1 0 0 0 0 0 0"},
        {" 4, -5; 4 ,5;4,", "1:4,-5 0 0 0 0 0 0"},
        {"", "0 0 0 0 0 0 0"},
        {";;wait1;;3,3", "0 1:3,3 0 0 0 0 0"},
        {"99999999999,-99999999999", "1:2147483647,-2147483648 0 0 0 0 0 0"},
    };
    for (const Case& c : cases) {
        // The same result is expected with and without a window, so a script must not depend on
        // one being open.
        for (bool window : {false, true}) {
            // The guard is declared before the host and so outlives it, which keeps these
            // variables in place for the host's whole life.
            EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_SCRIPT", c.script}};
            RuntimeHost h;
            if (window) {
                ASSERT_TRUE(h.winOpen("t", 8, 8, 0));
            }
            EXPECT_EQ(pollRun(h, 7), c.polls) << c.script << (window ? " with a window" : "");
        }
    }
    EnvGuard env{{"QEL_UI_SCRIPT", "wait3;100,50;200,60"}};
    RuntimeHost h;
    // The sixth poll finds nothing left, yet the last position stays at the second click; an empty
    // poll zeroes the caller's x and y but not eventX and eventY.
    pollRun(h, 6);
    EXPECT_EQ(h.eventX(), 200);
    EXPECT_EQ(h.eventY(), 60);
}

TEST(ClickScript, WindowEventsComeFirstAndDoNotCountAgainstAWait) {
    EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_SCRIPT", "wait1;5,6"}};
    RuntimeHost h;
    ASSERT_TRUE(h.winOpen("t", 8, 8, 0));
    // Pushing straight into the window's queue takes the place of a display, so the order of
    // events is fixed by the test.
    qor::ui::Window::Impl& q = *h.window()->impl;
    q.push(qor::ui::kEventMotion, 3, 4);
    q.push(qor::ui::kEventKey, 0, 0, qor::ui::kKeyLeft, {}, qor::ui::kModCtrl);
    // The two queued events are answered by the first two polls. If those had counted against
    // wait1, the click would come third; instead the third poll is still the wait and the click
    // comes fourth.
    EXPECT_EQ(pollRun(h, 4), "5:3,4 2:0,0 0 1:5,6");

    // The whole event, and the reset of every field for a click.
    q.push(qor::ui::kEventKey, 0, 0, 0, "\xC3\xA9", qor::ui::kModShift);
    qor::ui::InputEvent ev;
    // Old text in the caller's struct must be replaced by the event's own, not added to.
    ev.text = "stale";
    ASSERT_TRUE(h.pollInputEvent(ev));
    EXPECT_EQ(ev.type, 2);
    EXPECT_EQ(ev.text, "\xC3\xA9");
    EXPECT_EQ(ev.mods, 1);
    EXPECT_EQ(h.eventX(), 0);  // a key event moves the last position to 0, 0
    EXPECT_EQ(h.eventY(), 0);
    // The key event carried key 0, so the field is made non-zero here; otherwise the check below
    // could not tell a reset from a value left over. The script is used up by now, so this poll is
    // empty.
    ev.key = 9;
    EXPECT_FALSE(h.pollInputEvent(ev));
    EXPECT_EQ(ev.type, 0);
    EXPECT_EQ(ev.key, 0);
    EXPECT_TRUE(ev.text.empty());
}

TEST(ClickScript, DebugLine) {
    // An empty QEL_UI_DEBUG is enough to turn the line on; being set is what counts, not the
    // value.
    EnvGuard env{
        {"DISPLAY", std::nullopt}, {"QEL_UI_SCRIPT", "wait1;1,1;2,2"}, {"QEL_UI_DEBUG", ""}};
    RuntimeHost h;
    testing::internal::CaptureStderr();
    int x, y;
    h.pollEvent(x, y);
    ASSERT_TRUE(h.winOpen("t", 2, 2, 0));
    h.pollEvent(x, y);
    qor::ui::InputEvent ev;
    h.pollInputEvent(ev);
    // The line shows the state before the poll uses anything up: wait=1 on the poll that spends
    // the wait, then pos=0 on the one that delivers the first click and pos=1 on the next. The
    // script count is 2 because it covers clicks and not waits. Both kinds of poll print it, and
    // the headless notice falls between them because winOpen writes it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ui-poll] win=0 script=2 pos=0 wait=1\n" + ui_test::kHeadlessNotice +
                  "[ui-poll] win=1 script=2 pos=0 wait=0\n"
                  "[ui-poll] win=1 script=2 pos=1 wait=0\n");
}

TEST(RuntimeHost, ExitAfterFrames) {
    // With a limit of 3 the pump runs before 0, 1 and 2 frames have been presented and answers 1,
    // then finds 3 frames done and answers 0 from there on. Zero, negative, non-numeric and unset
    // values mean no limit.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"3", "1 1 1 0 0"},  {"0", "1 1 1 1 1"}, {"x", "1 1 1 1 1"},
        {"-2", "1 1 1 1 1"}, {"1", "1 0 0 0 0"}, {std::nullopt, "1 1 1 1 1"},
    };
    for (const auto& [value, want] : cases) {
        EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_EXIT_AFTER", value}};
        RuntimeHost h;
        ASSERT_TRUE(h.winOpen("t", 2, 2, 0));
        std::string got;
        for (int i = 0; i < 5; ++i) {
            got += std::string(i ? " " : "") + (h.winPump() ? "1" : "0");
            h.present();
        }
        EXPECT_EQ(got, want) << value.value_or("unset");
        // Frames are still counted after the pump has said stop, so present does not depend on its
        // answer.
        EXPECT_EQ(h.frameCount(), 5);
    }
    RuntimeHost none;
    EXPECT_FALSE(none.winPump());  // no window: the app should stop
    none.present();
    EXPECT_EQ(none.frameCount(), 1);
}

TEST(RuntimeHost, InertOperationsAnswerNothing) {
    RuntimeHost h;
    // The calls go through the interface, as a user of UiHost would make them. Where its default
    // is not 0, the zero answers below show that the host overrides it.
    qor::qelb::UiHost& u = h;
    std::string out = "kept";
    const qor::qelb::GuestMem mem;
    u.uiCmd(9, 1, 2, 3, 4, mem, 5);
    u.uiTheme(1);
    u.fetchPump();
    u.storePump();
    EXPECT_EQ(u.uiPresent(mem, 0), 0u);
    EXPECT_EQ(u.uiToken(3), 0u);
    EXPECT_EQ(u.fetchStart("http://x", "y"), 0);
    EXPECT_EQ(u.fetchState(1), 0);  // the interface's own default is 4
    EXPECT_EQ(u.fetchGot(1), 0u);
    EXPECT_EQ(u.fetchTotal(1), 0u);
    EXPECT_FALSE(u.fetchCancel(1));
    EXPECT_EQ(u.fetchFile(1), "");
    EXPECT_EQ(u.scrollOffset(1), 0);
    EXPECT_EQ(u.imageLoad("a.png"), 0);
    EXPECT_EQ(u.imageState(1), 0);  // default 2
    EXPECT_EQ(u.imageId(1, true), 0u);
    EXPECT_FALSE(u.dataWrite("n", "d"));
    // A read that finds nothing must leave the output string as it was, which is why it starts out
    // non-empty.
    EXPECT_EQ(u.dataRead("n", &out), 0);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(u.textWidth("abc", 0), 0);
    EXPECT_EQ(u.fetchThreads(4), 0);
    EXPECT_EQ(u.installStart("p"), 0);
    EXPECT_FALSE(u.appInstall("p"));
    EXPECT_FALSE(u.appInstalled("p"));
    EXPECT_FALSE(u.appOpen("p"));
    EXPECT_EQ(u.installOutput(1), "");
    EXPECT_EQ(u.storeLoad("u"), 0);
    EXPECT_EQ(u.storeState(1), 0);  // default 2
    EXPECT_EQ(u.storeCount(1), 0);
    EXPECT_EQ(u.storeText(1, 0, 0), "");
    EXPECT_EQ(u.storeNum(1, 0, 0), 0u);
    EXPECT_EQ(u.storeReport(1), "");
    EXPECT_EQ(u.uiResultWord(0), 0u);
    // Without a window drawing does nothing.
    u.clear(1);
    u.fillRect(0, 0, 4, 4, 1);
    u.line(0, 0, 3, 3, 1, 1);
    u.circle(1, 1, 1, 1);
    u.text(0, 0, "x", 1, 1);
    // Drawing must not open a window as a side effect.
    EXPECT_EQ(h.window(), nullptr);
}

TEST(RuntimeHost, WindowsAreOpenedReplacedAndLimited) {
    EnvGuard env{{"DISPLAY", std::nullopt}};
    RuntimeHost h;
    h.uiOpen("first", 5, 4);
    qor::ui::Window* first = h.window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->backend, "ppm");
    h.uiOpen("again", 9, 9);  // keeps the window
    EXPECT_EQ(h.window(), first);
    EXPECT_EQ(h.window()->canvas.w, 5);
    ASSERT_TRUE(h.winOpen("second", 7, 3, 0));  // replaces it
    EXPECT_EQ(h.window()->canvas.w, 7);
    EXPECT_EQ(h.window()->canvas.h, 3);
    // A new canvas starts as opaque black: 7 x 3 gives 21 pixels, each with full alpha.
    EXPECT_EQ(h.window()->canvas.pixels, std::vector<uint32_t>(21, 0xFF000000u));

    // Sizes past the limit are refused with a message; the window stays.
    qor::ui::Window* kept = h.window();
    // One side just past the limit, the largest int, and two negatives down to the smallest int,
    // so the check must hold without overflow and for either side alone. The smallest int is
    // written as a subtraction because 2147483648 does not fit an int literal.
    const std::vector<std::pair<int, int>> refused = {
        {RuntimeHost::kMaxWindowSide + 1, 1}, {1, 2147483647}, {-1, 5}, {5, -2147483647 - 1}};
    for (const auto& [w, hh] : refused) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(h.winOpen("big", w, hh, 0));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qel-ui: window size " + std::to_string(w) + "x" + std::to_string(hh) +
                      " refused: each side must be 0 to 16384\n");
        EXPECT_EQ(h.window(), kept);
    }
    // Both ends of the accepted range are inclusive: 16384 is allowed, and so is 0, which gives a
    // canvas without pixels.
    ASSERT_TRUE(h.winOpen("edge", RuntimeHost::kMaxWindowSide, 1, 0));
    ASSERT_TRUE(h.winOpen("empty", 0, 0, 0));
    EXPECT_TRUE(h.window()->canvas.pixels.empty());
    h.present();  // nothing to show, nothing to fail
}

TEST(RuntimeHost, LinesAreOnePixelWhateverTheWidth) {
    EnvGuard env{{"DISPLAY", std::nullopt}};
    RuntimeHost a, b;
    ASSERT_TRUE(a.winOpen("a", 10, 10, 0));
    ASSERT_TRUE(b.winOpen("b", 10, 10, 0));
    a.line(1, 2, 8, 6, 0xFFFFFFFFu, 5);
    b.line(1, 2, 8, 6, 0xFFFFFFFFu, 1);
    EXPECT_EQ(a.window()->canvas.pixels, b.window()->canvas.pixels);
    // The disc covers columns and rows 3 to 7 and the square 0 to 1, so they don't overlap. Pixel
    // 55 is row 5, column 5 of a canvas 10 wide, the centre of the disc.
    a.circle(5, 5, 2, 7);
    a.fillRect(0, 0, 2, 2, 8);
    EXPECT_EQ(a.window()->canvas.pixels[0], 8u);
    EXPECT_EQ(a.window()->canvas.pixels[55], 7u);
    a.clear(9);
    EXPECT_EQ(a.window()->canvas.pixels, std::vector<uint32_t>(100, 9));
}

TEST(Window, HeadlessQueueAndResize) {
    EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_RESIZE_DEBUG", std::nullopt}};
    // The product of -1 and -1 is 1, so a check on the pixel count alone would let this size
    // through; each side has to be tested.
    EXPECT_THROW(qor::ui::Window(-1, -1, "t"), std::length_error);
    EXPECT_THROW(qor::ui::Window(-3, 5, "t"), std::length_error);
    qor::ui::Window w(3, 2, "t");
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.backend, "ppm");
    EXPECT_EQ(w.nativeHandle(), 0u);
    EXPECT_TRUE(w.pump());
    EXPECT_DOUBLE_EQ(w.devicePixelRatio(), 1.0);
    EXPECT_FALSE(w.buttonHeld());
    EXPECT_EQ(w.windowPid(), uint32_t(getpid()));

    int32_t x = 11, y = 12;
    // An empty queue leaves the caller's coordinates untouched here, unlike pollEvent of the host,
    // which sets them to 0.
    EXPECT_EQ(w.nextEvent(x, y), 0);
    EXPECT_EQ(x, 11);
    w.impl->push(qor::ui::kEventClick, 4, 5);
    w.impl->push(qor::ui::kEventWheel, -1);
    EXPECT_EQ(w.nextEvent(x, y), 1);
    // Both coordinates are folded into one number: 4 * 100 + 5 is 405, and the wheel event below,
    // with -1 and 0, gives -100. The click comes out first, as it went in first.
    EXPECT_EQ(x * 100 + y, 405);
    EXPECT_EQ(w.nextEvent(x, y), 4);
    EXPECT_EQ(x * 100 + y, -100);

    EXPECT_FALSE(w.takeResize());
    w.impl->resizeW = 30;
    w.impl->resizeH = 20;
    // The variable is set after the window was made and must still take effect.
    env.set("QEL_RESIZE_DEBUG", "1");
    int32_t rw = 0, rh = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(w.takeResize(&rw, &rh));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[resize] takeResize 30x20\n");
    EXPECT_EQ(rw * 100 + rh, 3020);
    // Taking a resize uses it up, so a second call has nothing to report.
    EXPECT_FALSE(w.takeResize(&rw, &rh));
    w.impl->resizeW = 30;  // a minimised window reports no size
    EXPECT_FALSE(w.takeResize());

    // A colour other than the starting black makes it visible whether resizeCanvas kept the
    // pixels.
    w.canvas.clear(5);
    w.resizeCanvas(3, 2);  // same size: kept
    EXPECT_EQ(w.canvas.pixels[0], 5u);
    // A size with a zero side is ignored and the old canvas stays, whereas the real change to 4 x
    // 1 below discards the old pixels and starts again in opaque black.
    w.resizeCanvas(0, 4);
    EXPECT_EQ(w.canvas.w, 3);
    w.resizeCanvas(4, 1);
    EXPECT_EQ(w.canvas.w * 10 + w.canvas.h, 41);
    EXPECT_EQ(w.canvas.pixels, std::vector<uint32_t>(4, 0xFF000000u));
}

TEST(Window, KeysCharactersAndUtf8) {
    // Several keysyms fold into one key code: 0xFE20 gives the code of Tab, 0xFF8D that of Return,
    // 0xFF96 that of Left, and 0xFFFF that of Delete. Letters, digits and the remaining values
    // give 0, meaning no edit key.
    const std::vector<std::pair<unsigned long, int32_t>> keys = {
        {0xFF08, 0xFF08}, {0xFF09, 0xFF09}, {0xFE20, 0xFF09}, {0xFF0D, 0xFF0D}, {0xFF8D, 0xFF0D},
        {0xFF1B, 0xFF1B}, {0xFF50, 0xFF50}, {0xFF51, 0xFF51}, {0xFF52, 0xFF52}, {0xFF53, 0xFF53},
        {0xFF54, 0xFF54}, {0xFF57, 0xFF57}, {0xFFFF, 0xFF9F}, {0xFF9F, 0xFF9F}, {0xFF96, 0xFF51},
        {'a', 0},         {'5', 0},         {0xFFE1, 0},      {0xFFE3, 0},      {0xFFBE, 0},
        {0xFF55, 0},      {0xFF63, 0},
    };
    for (const auto& [ks, key] : keys)
        EXPECT_EQ(qor::ui::keyCodeOfKeysym(ks), key) << std::hex << ks;

    // The values sit at the edges of the refused ranges: 0xA0 follows the last control character,
    // 0xD7FF precedes the surrogates and 0xF900 follows the private use area.
    for (uint32_t cp : {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xE9u, 0x416u, 0xD7FFu, 0xF900u, 0x1F600u})
        EXPECT_TRUE(qor::ui::deliverableChar(cp)) << std::hex << cp;
    // Control characters, surrogates and private use code points are refused, the latter also in
    // the planes above 0xFFFF.
    for (uint32_t cp : {0x0u, 0x8u, 0xDu, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu, 0xE000u, 0xF8FFu, 0xF0000u,
                        0x10FFFDu, 0xD800u})
        EXPECT_FALSE(qor::ui::deliverableChar(cp)) << std::hex << cp;

    // The pairs 0x7F and 0x80, and 0x7FF and 0x800, are where the encoding grows by a byte. For
    // 0xE9 the upper bits give 0xC0 + 3 and the low six 0x80 + 0x29, hence C3 A9. Code point 0
    // appends nothing.
    const std::vector<std::pair<uint32_t, std::string>> utf8 = {
        {0, ""},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x1F600, "\xF0\x9F\x98\x80"},
    };
    for (const auto& [cp, bytes] : utf8) {
        std::string s = "x";
        qor::ui::appendUtf8(s, cp);
        EXPECT_EQ(s, "x" + bytes) << std::hex << cp;
    }
}

TEST(EditKeys, Names) {
    // Names match exactly, including case and blanks, apart from the listed alternatives such as
    // Enter for Return. The codes equal those keyCodeOfKeysym gives, so a key named in text and
    // one pressed compare equal.
    const std::vector<std::pair<const char*, int32_t>> names = {
        {"BackSpace", 0xFF08},
        {"Backspace", 0xFF08},
        {"Tab", 0xFF09},
        {"Return", 0xFF0D},
        {"Enter", 0xFF0D},
        {"Escape", 0xFF1B},
        {"Home", 0xFF50},
        {"Left", 0xFF51},
        {"Up", 0xFF52},
        {"Right", 0xFF53},
        {"Down", 0xFF54},
        {"End", 0xFF57},
        {"Delete", 0xFF9F},
        {"delete", 0},
        {"backspace", 0},
        {"", 0},
        {"Esc", 0},
        {"Return ", 0},
    };
    for (const auto& [n, k] : names) EXPECT_EQ(qor::qelui::editKeyByName(n), k) << n;
}

}  // namespace

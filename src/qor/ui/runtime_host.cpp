// The runtime host's window, drawing, event and scripted-click operations. Text and fonts are
// in font.cpp.
#include "qor/ui/runtime_host.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qor::qelui {

namespace {

// A decimal integer as the formatted scan reads one: blanks, a sign, digits; clamped to int.
bool scanInt(const char*& p, int32_t& out) {
    // The scan works on a copy, so p and out change only when a number was found.
    const char* q = p;
    while (std::isspace(static_cast<unsigned char>(*q))) ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*q))) return false;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
        // Once v passes INT_MAX further digits are consumed but not added, which keeps v far below
        // the long long limit. The test lets 2147483648 through, so a negated INT_MIN is still
        // read exactly.
        if (v <= INT_MAX) v = v * 10 + (*q - '0');
        ++q;
    }
    if (neg) v = -v;
    out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int32_t(v);
    p = q;
    return true;
}

// QEL_UI_SCRIPT: "waitN" adds N > 0 polls to the pending wait, "x,y" is a click carrying it.
std::vector<RuntimeHost::Click> parseScript(const char* text) {
    std::vector<RuntimeHost::Click> out;
    if (!text) return out;
    // Waits add up until a click takes them: "wait3;10,20;wait2;wait1;30,40" gives {10, 20, 3} and
    // {30, 40, 3}. A wait after the last click is dropped.
    int32_t pending = 0;
    const std::string all(text);
    size_t pos = 0;
    // With pos equal to the size the entry is empty and matches nothing; the next pos is then past
    // the size, which ends the loop.
    while (pos <= all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(pos, end - pos);
        pos = end + 1;
        const char* p = entry.c_str();
        int32_t a = 0, b = 0;
        if (std::strncmp(p, "wait", 4) == 0) {
            p += 4;
            // Comparing with INT_MAX - pending tests for overflow without performing the addition.
            if (scanInt(p, a) && a > 0) pending = a > INT_MAX - pending ? INT_MAX : pending + a;
            continue;
        }
        // The comma must directly follow the first number, so "5 ,6" is ignored while "5, 6" is a
        // click. Text after the second number is not looked at, and an ignored entry leaves the
        // pending wait in place.
        if (scanInt(p, a) && *p == ',' && (++p, scanInt(p, b))) {
            out.push_back({a, b, pending});
            pending = 0;
        }
    }
    return out;
}

}  // namespace

// The match is exact and case-sensitive; 0 means that the name is not in the table.
int32_t editKeyByName(const std::string& n) {
    struct Name {
        const char* name;
        int32_t key;
    };
    static const Name kNames[] = {
        {"BackSpace", ui::kKeyBackspace},
        {"Backspace", ui::kKeyBackspace},
        {"Tab", ui::kKeyTab},
        {"Return", ui::kKeyReturn},
        {"Enter", ui::kKeyReturn},
        {"Escape", ui::kKeyEscape},
        {"Home", ui::kKeyHome},
        {"Left", ui::kKeyLeft},
        {"Up", ui::kKeyUp},
        {"Right", ui::kKeyRight},
        {"Down", ui::kKeyDown},
        {"End", ui::kKeyEnd},
        {"Delete", ui::kKeyDelete},
    };
    for (const Name& k : kNames)
        if (n == k.name) return k.key;
    return 0;
}

RuntimeHost::RuntimeHost() {
    clicks_ = parseScript(std::getenv("QEL_UI_SCRIPT"));
    // Only the first click's wait is loaded here; nextClick loads each later one as it hands out
    // the click before it.
    clickWait_ = clicks_.empty() ? 0 : clicks_[0].wait;
}

RuntimeHost::~RuntimeHost() = default;

bool RuntimeHost::winOpen(const std::string& title, int width, int height, int /*flags*/) {
    // loadFont sets fontTried_ before it tries any path, so a failed search is not repeated for
    // the next window. This also happens when the size is then refused.
    if (!fontTried_) loadFont();
    if (width < 0 || height < 0 || width > kMaxWindowSide || height > kMaxWindowSide) {
        std::fprintf(stderr, "qel-ui: window size %dx%d refused: each side must be 0 to %d\n",
                     width, height, kMaxWindowSide);
        return false;
    }
    // If construction throws, window_ has not been touched and the previous window stays open.
    std::unique_ptr<ui::Window> w = std::make_unique<ui::Window>(width, height, title);
    window_ = std::move(w);  // the previous window closes once the new one exists
    if (window_->backend == "ppm" && !headlessNoted_) {
        // A headless app that waits for its window runs until it ends by itself: say so once,
        // and how to stop it or see its frames.
        headlessNoted_ = true;
        const char* display = std::getenv("DISPLAY");
        const std::string why = width < 1 || height < 1 ? "the window has no area"
                                : !display || !display[0]
                                    ? "no display (DISPLAY is not set)"
                                    : "display '" + std::string(display) + "' cannot be opened";
        std::fprintf(stderr,
                     "qel-ui: %s: running headless until the app ends; QEL_UI_EXIT_AFTER=N stops "
                     "it after N frames, QEL_UI_DUMP=1 writes frames to "
                     "/tmp/qel-ui-frame-NNN.ppm\n",
                     why.c_str());
    }
    return window_->ok;
}

bool RuntimeHost::winPump() {
    // The variable is read anew on each pump. With N = 3 the first pump after the third present()
    // returns false; text without a leading number reads as 0 and sets no limit.
    if (const char* v = std::getenv("QEL_UI_EXIT_AFTER")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n >= 1 && frames_ >= n) return false;
    }
    // These two run before the window test, so they are pumped even when no window is open.
    fetchPump();
    storePump();
    if (!window_) return false;
    const bool r = window_->pump();
    window_->takeResize(nullptr, nullptr);  // the canvas keeps its size
    return r;
}

void RuntimeHost::present() {
    if (window_) window_->present();
    // Frames are counted without a window too, and in every back end, since the limit in winPump
    // relies on this count.
    ++frames_;
}

void RuntimeHost::clear(uint32_t colour) {
    if (window_) window_->canvas.clear(colour);
}

void RuntimeHost::fillRect(int x, int y, int w, int h, uint32_t colour) {
    if (window_) window_->canvas.fillRect(x, y, w, h, colour);
}

void RuntimeHost::line(int x0, int y0, int x1, int y1, uint32_t colour, int /*width*/) {
    if (window_) window_->canvas.line(x0, y0, x1, y1, colour);
}

void RuntimeHost::circle(int x, int y, int r, uint32_t colour) {
    if (window_) window_->canvas.circle(x, y, r, colour);
}

void RuntimeHost::sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RuntimeHost::uiOpen(const std::string& title, int w, int h) {
    // An open window is kept whatever its size. The result of winOpen is dropped: after a refused
    // size window_ stays null and the drawing calls do nothing.
    if (!window_) winOpen(title, w, h, 1);
}

void RuntimeHost::debugLine() const {
    if (std::getenv("QEL_UI_DEBUG"))
        std::fprintf(stderr, "[ui-poll] win=%d script=%zu pos=%zu wait=%d\n", window_ ? 1 : 0,
                     clicks_.size(), scriptPos_, clickWait_);
}

// A wait of 2 makes two calls return false and the third deliver the click; x and y are written
// only on delivery.
bool RuntimeHost::nextClick(int32_t& x, int32_t& y) {
    if (scriptPos_ >= clicks_.size()) return false;
    if (clickWait_ >= 1) {
        --clickWait_;
        return false;
    }
    x = clicks_[scriptPos_].x;
    y = clicks_[scriptPos_].y;
    ++scriptPos_;
    clickWait_ = scriptPos_ < clicks_.size() ? clicks_[scriptPos_].wait : 0;
    return true;
}

// x and y are overwritten even when there is no event, with the values of a fresh InputEvent.
int RuntimeHost::pollEvent(int& x, int& y) {
    ui::InputEvent ev;
    const bool got = pollInputEvent(ev);
    x = ev.x;
    y = ev.y;
    return got ? ev.type : 0;
}

// Window input goes first, and the script is consulted only when the window has none. A scripted
// wait therefore counts just the polls that found no window input. Either source updates lastX_
// and lastY_.
bool RuntimeHost::pollInputEvent(ui::InputEvent& ev) {
    debugLine();
    ev = ui::InputEvent{};
    if (window_ && window_->nextInput(ev)) {
        lastX_ = ev.x;
        lastY_ = ev.y;
        return true;
    }
    int32_t x = 0, y = 0;
    if (nextClick(x, y)) {
        ev.type = ui::kEventClick;
        ev.x = lastX_ = x;
        ev.y = lastY_ = y;
        return true;
    }
    return false;
}

}  // namespace qor::qelui

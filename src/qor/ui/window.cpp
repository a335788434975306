// The window's common part: construction, the event queue, resizing, and the headless back
// end with its frame dumps. The X11 back end lives in window_x11.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "window_impl.h"

namespace qor::ui {

namespace {

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// The leading decimal integer of an environment value (as atoi reads it), clamped to int.
long envInt(const char* v) {
    if (!v) return 0;
    errno = 0;
    const long n = std::strtol(v, nullptr, 10);
    // strtol itself saturates at the limits of long, so a number too long even for that still ends
    // up clamped here.
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return n;
}

// write may accept only part of the data, so the loop goes on from where it stopped. An
// interrupted call is retried; a result of 0 counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Writes the canvas as a binary PPM (alpha dropped). The file is made fresh beside `path` and
// renamed over it, so whatever lies at `path` (a symbolic link included) is replaced, never
// written through.
bool writePpm(const char* path, const Canvas& c) {
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkstemp writes the chosen name into tmp, which the rename and unlink below depend on. Being
    // in the same directory as the target lets rename replace it in one step.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    ::fchmod(fd, 0644);
    char head[64];
    const int hn = std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", c.w, c.h);
    bool ok = hn > 0 && writeAll(fd, reinterpret_cast<const uint8_t*>(head), size_t(hn));
    std::vector<uint8_t> row(size_t(c.w) * 3);
    for (int32_t y = 0; ok && y < c.h; ++y) {
        const uint32_t* px = c.pixels.data() + size_t(y) * size_t(c.w);
        uint8_t* o = row.data();
        for (int32_t x = 0; x < c.w; ++x, o += 3) {
            // Pixels hold alpha in the top byte, then red, green and blue: 0xFF102030 is written
            // as the bytes 10 20 30 in hex.
            o[0] = uint8_t(px[x] >> 16);
            o[1] = uint8_t(px[x] >> 8);
            o[2] = uint8_t(px[x]);
        }
        ok = writeAll(fd, row.data(), row.size());
    }
    // A delayed write error can surface at close, so its result counts too. Only a complete file
    // is renamed into place; otherwise the temporary one is removed.
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), path) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

}  // namespace

// Keypad variants are folded onto the main keys, so callers see one code per key. 0 means the
// keysym is not one of these editing keys.
int32_t keyCodeOfKeysym(unsigned long ks) {
    switch (ks) {
        case 0xFF08:  // BackSpace
        case 0xFF09:  // Tab
        case 0xFF0D:  // Return
        case 0xFF1B:  // Escape
        case 0xFF50:  // Home
        case 0xFF51:  // Left
        case 0xFF52:  // Up
        case 0xFF53:  // Right
        case 0xFF54:  // Down
        case 0xFF57:  // End
            return int32_t(ks);
        case 0xFFFF:  // Delete
        case 0xFF9F:  // KP_Delete
            return kKeyDelete;
        case 0xFE20:  // ISO_Left_Tab (Shift+Tab)
            return kKeyTab;
        case 0xFF8D:  // KP_Enter
            return kKeyReturn;
        case 0xFF95:  // KP_Home
            return kKeyHome;
        case 0xFF96:  // KP_Left
            return kKeyLeft;
        case 0xFF97:  // KP_Up
            return kKeyUp;
        case 0xFF98:  // KP_Right
            return kKeyRight;
        case 0xFF99:  // KP_Down
            return kKeyDown;
        case 0xFF9C:  // KP_End
            return kKeyEnd;
        default:
            return 0;
    }
}

bool deliverableChar(uint32_t cp) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;         // controls
    // The open upper bound covers the private planes 15 and 16 and also values beyond the last
    // code point, 0x10FFFF.
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
    return !(cp >= 0xD800 && cp <= 0xDFFF);                             // no lone halves
}

// Zero appends nothing, so the string gains no NUL byte. The ranges choose one to four bytes:
// 0x20AC falls in the third and gives E2 82 AC.
void appendUtf8(std::string& s, uint32_t cp) {
    if (cp == 0) return;
    if (cp < 0x80) {
        s.push_back(char(cp));
    } else if (cp < 0x800) {
        s.push_back(char(0xC0 | (cp >> 6)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(char(0xE0 | (cp >> 12)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(char(0xF0 | (cp >> 18)));
        s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
    }
}

Window::Window(int32_t width, int32_t height, const std::string& title) {
    // The sign tests must come first: a negative side cast to uint64_t would be huge. The product
    // of two non-negative 32-bit sides fits in 64 bits.
    if (width < 0 || height < 0 || uint64_t(width) * uint64_t(height) > canvas.pixels.max_size())
        throw std::length_error("qel-ui: no canvas of that size");
    canvas.w = width;
    canvas.h = height;
    canvas.pixels.assign(size_t(width) * size_t(height), kOpaqueBlack);
    impl = std::make_unique<Impl>();
    // A window without area never tries X11. When no surface results, impl->x11 stays null, and
    // that null is what the other methods test to choose the headless path.
    if (width >= 1 && height >= 1) impl->x11 = X11Surface::open(*impl, width, height, title);
    backend = impl->x11 ? "x11" : "ppm";
    ok = true;
}

Window::~Window() = default;

void Window::present() {
    if (impl->x11) {
        impl->x11->present(canvas);
        ++impl->frames;
        return;
    }
    const char* dump = std::getenv("QEL_UI_DUMP");
    // The frame number advances even when nothing is dumped, so file names follow the count of
    // present() calls, starting at 000.
    const int32_t n = impl->frames++;
    if (!dump || dump[0] == '\0' || dump[0] == '0') return;
    const char* maxVar = std::getenv("QEL_UI_DUMP_MAX");
    long limit = maxVar ? envInt(maxVar) : 0;
    // Unset, non-numeric and non-positive values all mean 8 frames, that is files 000 to 007.
    if (limit < 1) limit = 8;
    if (n >= limit) return;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/qel-ui-frame-%03d.ppm", n);
    // On standard error: standard output is the app's own.
    if (writePpm(path, canvas)) std::fprintf(stderr, "qel-ui: wrote %s\n", path);
}

bool Window::pump() {
    // Headless there is nothing to close the window, so the pump keeps returning true and the end
    // must come from the caller.
    return impl->x11 ? impl->x11->pump(*impl) : true;
}

// Events leave in the order they were queued; ev is untouched when the queue is empty.
bool Window::nextInput(InputEvent& ev) {
    if (!impl || impl->queue.empty()) return false;
    ev = std::move(impl->queue.front());
    impl->queue.pop_front();
    return true;
}

// Returns 0 and leaves x and y as they were when nothing is queued.
int32_t Window::nextEvent(int32_t& x, int32_t& y) {
    InputEvent ev;
    if (!nextInput(ev)) return 0;
    x = ev.x;
    y = ev.y;
    return ev.type;
}

// Taking the size clears it, so each pending resize is reported once. Either pointer may be null,
// which still consumes the size; the canvas itself changes only through resizeCanvas.
bool Window::takeResize(int32_t* width, int32_t* height) {
    if (impl->resizeW < 1 || impl->resizeH < 1) return false;
    if (std::getenv("QEL_RESIZE_DEBUG"))
        std::fprintf(stderr, "[resize] takeResize %dx%d\n", impl->resizeW, impl->resizeH);
    if (width) *width = impl->resizeW;
    if (height) *height = impl->resizeH;
    impl->resizeW = impl->resizeH = 0;
    return true;
}

void Window::resizeCanvas(int32_t width, int32_t height) {
    // An unchanged size returns early and keeps the picture, while a real change resets every
    // pixel to opaque black, so the caller has to redraw.
    if (width < 1 || height < 1 || (width == canvas.w && height == canvas.h)) return;
    if (uint64_t(width) * uint64_t(height) > canvas.pixels.max_size())
        throw std::length_error("qel-ui: no canvas of that size");
    canvas.pixels.assign(size_t(width) * size_t(height), kOpaqueBlack);
    // The sides are set only after the assignment succeeded; if it throws, w and h keep their old
    // values.
    canvas.w = width;
    canvas.h = height;
    if (impl->x11) impl->x11->resizeImage(width, height);
}

bool Window::buttonHeld() const {
    return impl->held;
}

double Window::devicePixelRatio() const {
    return impl->ratio;
}

uint32_t Window::windowPid() const {
    return uint32_t(::getpid());
}

unsigned long Window::nativeHandle() const {
    // 0 stands for the headless back end, which has no native window.
    return impl->x11 ? impl->x11->handle() : 0;
}

}  // namespace qor::ui

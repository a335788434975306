// A private X server (Xvfb on a display number it picks itself) for one test, stopped with
// it, and the few X requests the tests make of it: finding a program's window, reading its
// pixels, asking it to close, and binding key symbols to spare key codes.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ui_test {

class Xvfb {
  public:
    // Starts the server (with `extra` arguments) and waits (at most 10 s) until it accepts
    // clients; ok() tells.
    explicit Xvfb(const std::vector<std::string>& extra = {}) {
        const char* bins[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
        const char* bin = nullptr;
        for (const char* b : bins)
            if (access(b, X_OK) == 0) bin = b;
        if (!bin) {
            why_ = "Xvfb is not installed";
            return;
        }
        int p[2];
        if (pipe(p)) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            dup2(p[1], 3);
            if (p[1] != 3) close(p[1]);
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<const char*> argv = {bin,          "-displayfd", "3",   "-screen", "0",
                                             "800x600x24", "-nolisten",  "tcp", "-noreset"};
            for (const std::string& a : extra) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(bin, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(p[1]);
        std::string num;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd fd{p[0], POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char c[16];
            const ssize_t n = read(p[0], c, sizeof c);
            if (n <= 0) break;
            num.append(c, size_t(n));
        }
        close(p[0]);
        if (num.find('\n') == std::string::npos) {
            why_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + num.substr(0, num.find('\n'));
        d_ = XOpenDisplay(display_.c_str());
        if (!d_) why_ = "cannot connect to Xvfb on " + display_;
    }
    ~Xvfb() {
        if (d_) XCloseDisplay(d_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return d_ != nullptr; }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; }
    Display* d() const { return d_; }

    // The top-level window whose _NET_WM_PID is `pid`, waiting up to `seconds`; 0 if none.
    ::Window windowOf(pid_t pid, double seconds = 10) const {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        const Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
        do {
            ::Window root, parent, *kids = nullptr;
            unsigned n = 0;
            ::Window found = 0;
            if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) {
                for (unsigned i = 0; i < n && !found; ++i) {
                    Atom type;
                    int format;
                    unsigned long count, after;
                    unsigned char* data = nullptr;
                    if (XGetWindowProperty(d_, kids[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                           &format, &count, &after, &data) == Success &&
                        data && count == 1 && *reinterpret_cast<long*>(data) == long(pid))
                        found = kids[i];
                    if (data) XFree(data);
                }
                if (kids) XFree(kids);
            }
            if (found && viewable(found)) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return 0;
    }

    bool viewable(::Window w) const {
        XWindowAttributes a;
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }

    // The window's pixels as 0x00RRGGBB, row by row; empty when it cannot be read.
    std::vector<uint32_t> pixels(::Window w, int& width, int& height) const {
        std::vector<uint32_t> out;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, w, &a)) return out;
        width = a.width;
        height = a.height;
        XImage* img =
            XGetImage(d_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!img) return out;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                out.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
        XDestroyImage(img);
        return out;
    }

    // What a window manager sends when the user closes the window.
    void requestClose(::Window w) const {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &ev);
        XFlush(d_);
    }

    // Binds each key symbol to a key code of its own that has none, so that typing it needs no
    // change of the mapping while the test runs.
    void bindKeysyms(const std::vector<KeySym>& syms) const {
        int lo, hi;
        XDisplayKeycodes(d_, &lo, &hi);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d_, KeyCode(lo), hi - lo + 1, &per);
        size_t next = 0;
        for (int code = hi; code >= lo && next < syms.size(); --code) {
            bool empty = true;
            for (int k = 0; k < per; ++k) empty = empty && map[(code - lo) * per + k] == NoSymbol;
            if (!empty) continue;
            KeySym pair[2] = {syms[next], syms[next]};
            XChangeKeyboardMapping(d_, code, 2, pair, 1);
            ++next;
        }
        XFree(map);
        XSync(d_, False);
    }

  private:
    pid_t pid_ = -1;
    Display* d_ = nullptr;
    std::string display_;
    std::string why_;
};

}  // namespace ui_test

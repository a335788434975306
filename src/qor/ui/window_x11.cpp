// The X11 back end: one top-level window on its own display connection, showing an image of
// 32-bit pixels that present fills from the canvas (in a shared-memory segment when the
// server offers MIT-SHM, else sent with each frame). Expose events repaint the last frame.
//
// X protocol errors never end the process: a handler installed once records them, and the
// requests whose failure matters (window creation, the shared-memory attach) are checked
// with a round trip.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "window_impl.h"

namespace qor::ui {

namespace {

int g_lastXError = 0;  // error code of the last X protocol error, 0 when none since reset

int recordXError(Display*, XErrorEvent* e) {
    g_lastXError = e->error_code ? e->error_code : -1;
    return 0;
}

void installErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(recordXError); });
}

// Pending X errors of the requests sent since the last reset.
bool xFailed(Display* d) {
    XSync(d, False);
    const bool failed = g_lastXError != 0;
    g_lastXError = 0;
    return failed;
}

double measureRatio(Display* d) {
    const char* rms = XResourceManagerString(d);
    if (!rms) return 1.0;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rms);
    if (!db) return 1.0;
    double ratio = 1.0;
    char* type = nullptr;
    XrmValue v;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &v) && v.addr) {
        const double dpi = std::atof(v.addr);
        if (dpi > 0) ratio = dpi / 96.0;
    }
    XrmDestroyDatabase(db);
    return ratio;
}

int32_t modsOf(unsigned state) {
    return ((state & ShiftMask) ? kModShift : 0) | ((state & ControlMask) ? kModCtrl : 0) |
           ((state & Mod1Mask) ? kModAlt : 0);
}

// The code points of a UTF-8 text (malformed bytes are skipped).
std::vector<uint32_t> codePoints(const char* s, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) {
            ++i;
            continue;
        }
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

}  // namespace

struct X11Surface::State {
    Display* d = nullptr;
    ::Window win = 0;  // 0 once the window is gone
    Colormap cmap = 0;
    Visual* visual = nullptr;
    GC gc = nullptr;
    Atom wmDelete = 0;
    XIM im = nullptr;
    XIC ic = nullptr;
    bool detectableRepeat = false;
    bool down[256] = {};  // key codes held

    // The image of the client size measured at construction.
    XImage* image = nullptr;
    bool shm = false;
    XShmSegmentInfo seg{};
    std::vector<uint32_t> bits;  // the image's pixels when not in shared memory
    int32_t imgW = 0, imgH = 0;

    uint32_t* pixels() const { return image ? reinterpret_cast<uint32_t*>(image->data) : nullptr; }

    bool makeShmImage(int32_t w, int32_t h) {
        if (!XShmQueryExtension(d) || ImageByteOrder(d) != LSBFirst) return false;
        XImage* img =
            XShmCreateImage(d, visual, 24, ZPixmap, nullptr, &seg, unsigned(w), unsigned(h));
        if (!img) return false;
        if (img->bits_per_pixel != 32 || img->bytes_per_line != w * 4) {
            XDestroyImage(img);
            return false;
        }
        seg.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
        if (seg.shmid < 0) {
            XDestroyImage(img);
            return false;
        }
        seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
        if (seg.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(seg.shmid, IPC_RMID, nullptr);
            img->data = nullptr;
            XDestroyImage(img);
            return false;
        }
        seg.readOnly = False;
        g_lastXError = 0;
        const bool attached = XShmAttach(d, &seg) && !xFailed(d);
        shmctl(seg.shmid, IPC_RMID, nullptr);  // freed once both sides have let go
        if (!attached) {
            shmdt(seg.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            return false;
        }
        std::memset(img->data, 0, size_t(img->bytes_per_line) * size_t(h));
        image = img;
        shm = true;
        return true;
    }

    bool makePlainImage(int32_t w, int32_t h) {
        bits.assign(size_t(w) * size_t(h), 0);
        XImage* img = XCreateImage(d, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(bits.data()),
                                   unsigned(w), unsigned(h), 32, w * 4);
        if (!img) return false;
        img->byte_order = LSBFirst;  // the pixels are in this machine's order; Xlib swaps
        XInitImage(img);
        image = img;
        shm = false;
        return true;
    }

    void makeImage(int32_t w, int32_t h) {
        imgW = w;
        imgH = h;
        if (!makeShmImage(w, h) && !makePlainImage(w, h)) imgW = imgH = 0;
    }

    void releaseImage() {
        if (!image) return;
        if (shm) {
            XShmDetach(d, &seg);
            XSync(d, False);
            shmdt(seg.shmaddr);
        }
        image->data = nullptr;  // not Xlib's to free
        XDestroyImage(image);
        image = nullptr;
        bits.clear();
        bits.shrink_to_fit();
    }

    void show() {
        if (!win || !image) return;
        if (shm) {
            XShmPutImage(d, win, gc, image, 0, 0, 0, 0, unsigned(imgW), unsigned(imgH), False);
            XSync(d, False);  // the server has read the segment before the next frame fills it
        } else {
            XPutImage(d, win, gc, image, 0, 0, 0, 0, unsigned(imgW), unsigned(imgH));
            XFlush(d);
        }
    }

    // Frees everything that belongs to the window; the connection stays open.
    void destroyWindow(bool alreadyDestroyed) {
        if (ic) XDestroyIC(ic);
        ic = nullptr;
        if (im) XCloseIM(im);
        im = nullptr;
        releaseImage();
        if (gc) XFreeGC(d, gc);
        gc = nullptr;
        if (win && !alreadyDestroyed) XDestroyWindow(d, win);
        win = 0;
        if (cmap) XFreeColormap(d, cmap);
        cmap = 0;
        XFlush(d);
    }

    // A key press that is not held already (auto-repeat yields none).
    void keyPress(Window::Impl& impl, XKeyEvent& ev) {
        const unsigned code = ev.keycode & 0xFF;
        const bool repeat = down[code];
        down[code] = true;
        char small[64];
        std::vector<char> big;
        char* buf = small;
        int cap = int(sizeof small);
        KeySym ks = NoSymbol;
        int n = 0;
        bool haveText = false;
        if (ic) {
            Status st = 0;
            n = Xutf8LookupString(ic, &ev, buf, cap, &ks, &st);
            if (st == XBufferOverflow) {
                big.resize(size_t(n) + 1);
                buf = big.data();
                cap = n + 1;
                n = Xutf8LookupString(ic, &ev, buf, cap, &ks, &st);
            }
            haveText = st == XLookupChars || st == XLookupBoth;
            if (st != XLookupKeySym && st != XLookupBoth) ks = NoSymbol;
        } else {
            n = XLookupString(&ev, buf, cap, &ks, nullptr);
        }
        const int32_t mods = modsOf(ev.state);
        const int32_t key = keyCodeOfKeysym(ks);
        if (key && !repeat) impl.push(kEventKey, 0, 0, key, {}, mods);
        if (mods & (kModCtrl | kModAlt)) return;
        std::vector<uint32_t> cps;
        if (ic) {
            if (haveText && n > 0) cps = codePoints(buf, size_t(n));
        } else if (ks >= 0x01000100 && ks <= 0x0110FFFF) {
            cps.push_back(uint32_t(ks - 0x01000000));  // a Unicode key symbol
        } else {
            for (int i = 0; i < n; ++i)
                cps.push_back(static_cast<unsigned char>(buf[i]));  // Latin-1
        }
        for (uint32_t cp : cps) {
            if (!deliverableChar(cp)) continue;
            std::string text;
            appendUtf8(text, cp);
            impl.push(kEventKey, 0, 0, 0, std::move(text), mods & kModShift);
        }
    }

    // Without detectable auto-repeat the server sends a release and a press with the same
    // time for each repeat: the release is not taken as one then.
    void keyRelease(XKeyEvent& ev) {
        const unsigned code = ev.keycode & 0xFF;
        if (!detectableRepeat && XEventsQueued(d, QueuedAfterReading)) {
            XEvent next;
            XPeekEvent(d, &next);
            if (next.type == KeyPress && next.xkey.keycode == ev.keycode &&
                next.xkey.time == ev.time)
                return;
        }
        down[code] = false;
    }
};

X11Surface::X11Surface(std::unique_ptr<State> s) : s_(std::move(s)) {}

X11Surface::~X11Surface() {
    s_->destroyWindow(false);
    XCloseDisplay(s_->d);
}

std::unique_ptr<X11Surface> X11Surface::open(Window::Impl& impl, int32_t width, int32_t height,
                                             const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    installErrorHandler();
    auto st = std::make_unique<State>();
    st->d = d;
    std::unique_ptr<X11Surface> surface(new X11Surface(std::move(st)));
    State& s = *surface->s_;

    const int screen = DefaultScreen(d);
    XVisualInfo vi;
    if (!XMatchVisualInfo(d, screen, 24, TrueColor, &vi) || vi.red_mask != 0xFF0000 ||
        vi.green_mask != 0xFF00 || vi.blue_mask != 0xFF)
        return nullptr;
    s.visual = vi.visual;
    const ::Window root = RootWindow(d, screen);
    s.cmap = XCreateColormap(d, root, vi.visual, AllocNone);

    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;  // the image covers the client area: no erasing
    attrs.border_pixel = 0;
    attrs.colormap = s.cmap;
    long mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                ButtonPressMask | ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
    attrs.event_mask = mask;
    g_lastXError = 0;
    s.win =
        XCreateWindow(d, root, 0, 0, unsigned(width), unsigned(height), 0, 24, InputOutput,
                      vi.visual, CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &attrs);
    if (!s.win || xFailed(d)) {
        s.win = 0;
        return nullptr;
    }

    // Title (UTF-8 for window managers that read it, plain for the rest), close request,
    // owner process and class.
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, s.win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XStoreName(d, s.win, title.c_str());
    s.wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, s.win, &s.wmDelete, 1);
    const long pid = long(::getpid());
    XChangeProperty(d, s.win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint cls;
    char resName[] = "qel", resClass[] = "QelUiHostWindow";
    cls.res_name = resName;
    cls.res_class = resClass;
    XSetClassHint(d, s.win, &cls);

    // Typed text through the input method (compose sequences, every key symbol), when there
    // is one; keys held down repeat without releases where the server can.
    s.im = XOpenIM(d, nullptr, nullptr, nullptr);
    if (s.im) {
        s.ic = XCreateIC(s.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                         s.win, XNFocusWindow, s.win, nullptr);
        long filter = 0;
        if (s.ic && !XGetICValues(s.ic, XNFilterEvents, &filter, nullptr) && filter)
            XSelectInput(d, s.win, mask | filter);
    }
    Bool supported = False;
    s.detectableRepeat = XkbSetDetectableAutoRepeat(d, True, &supported) && supported;

    s.gc = XCreateGC(d, s.win, 0, nullptr);
    impl.ratio = measureRatio(d);
    impl.clientW = width;
    impl.clientH = height;
    s.makeImage(width, height);

    // Show it, wait (briefly) until it is mapped, and give it the keyboard.
    XMapRaised(d, s.win);
    XEvent ev;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool mapped = false;
    while (!(mapped = XCheckTypedWindowEvent(d, s.win, MapNotify, &ev)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (mapped) XSetInputFocus(d, s.win, RevertToParent, CurrentTime);
    s.show();
    xFailed(d);  // a refused focus is no failure
    return surface;
}

void X11Surface::present(const Canvas& canvas) {
    State& s = *s_;
    uint32_t* dst = s.pixels();
    if (!s.win || !dst) return;
    const int32_t cols = std::min(canvas.w, s.imgW), rows = std::min(canvas.h, s.imgH);
    if (cols == s.imgW && cols == canvas.w && rows > 0) {
        std::memcpy(dst, canvas.pixels.data(), size_t(cols) * size_t(rows) * 4);
    } else {
        for (int32_t y = 0; y < rows; ++y)
            std::memcpy(dst + size_t(y) * size_t(s.imgW),
                        canvas.pixels.data() + size_t(y) * size_t(canvas.w), size_t(cols) * 4);
    }
    s.show();
}

bool X11Surface::pump(Window::Impl& impl) {
    State& s = *s_;
    while (XPending(s.d) > 0) {
        XEvent ev;
        XNextEvent(s.d, &ev);
        if (!s.win) continue;  // the window is gone: drain
        if (XFilterEvent(&ev, None)) continue;
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            continue;
        }
        if (ev.xany.window != s.win) continue;
        switch (ev.type) {
            case Expose:
                if (ev.xexpose.count == 0) s.show();
                break;
            case ConfigureNotify: {
                const int32_t w = ev.xconfigure.width, h = ev.xconfigure.height;
                if (w == impl.clientW && h == impl.clientH) break;
                impl.clientW = w;
                impl.clientH = h;
                if (w && h) {
                    impl.resizeW = w;
                    impl.resizeH = h;
                }
                break;
            }
            case ClientMessage:
                if (ev.xclient.format == 32 && Atom(ev.xclient.data.l[0]) == s.wmDelete) {
                    // The close request: the window goes, and the app hears of it twice, as
                    // when it is closed and when the closing is confirmed.
                    s.destroyWindow(false);
                    impl.push(kEventClose);
                    impl.push(kEventClose);
                    return false;
                }
                break;
            case DestroyNotify:
                s.destroyWindow(true);
                impl.push(kEventClose);
                return false;
            case KeyPress:
                s.keyPress(impl, ev.xkey);
                break;
            case KeyRelease:
                s.keyRelease(ev.xkey);
                break;
            case MotionNotify:
                impl.lastX = ev.xmotion.x;
                impl.lastY = ev.xmotion.y;
                impl.push(kEventMotion, impl.lastX, impl.lastY);
                break;
            case ButtonPress:
            case ButtonRelease: {
                const bool press = ev.type == ButtonPress;
                const unsigned b = ev.xbutton.button;
                if (b == Button1) {
                    impl.held = press;
                    impl.lastX = ev.xbutton.x;
                    impl.lastY = ev.xbutton.y;
                    impl.push(kEventClick, impl.lastX, impl.lastY);
                } else if (press && (b == Button4 || b == Button5)) {
                    impl.lastX = ev.xbutton.x;
                    impl.lastY = ev.xbutton.y;
                    impl.push(kEventMotion, impl.lastX, impl.lastY);
                    impl.push(kEventWheel, b == Button4 ? -1 : 1);
                }
                break;
            }
            default:
                break;
        }
    }
    return true;
}

void X11Surface::resizeImage(int32_t width, int32_t height) {
    State& s = *s_;
    if (!s.win) return;
    s.releaseImage();
    s.makeImage(width, height);
}

unsigned long X11Surface::handle() const {
    return s_->win;
}

}  // namespace qor::ui

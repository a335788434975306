// The window's state shared by both back ends, and the X11 back end's interface. Internal to
// the UI library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "qor/ui/window.h"

namespace qor::ui {

class X11Surface;

struct Window::Impl {
    std::unique_ptr<X11Surface> x11;   // null in the "ppm" back end
    int32_t clientW = 0, clientH = 0;  // client size as last reported
    double ratio = 1.0;                // device pixels per logical pixel
    int32_t lastX = 0, lastY = 0;      // last pointer position seen
    int32_t frames = 0;                // present calls so far
    bool held = false;                 // left button down
    int32_t resizeW = 0, resizeH = 0;  // pending resize, 0 when taken
    std::deque<InputEvent> queue;

    void push(int32_t type, int32_t x = 0, int32_t y = 0, int32_t key = 0, std::string text = {},
              int32_t mods = 0) {
        InputEvent ev;
        ev.type = type;
        ev.x = x;
        ev.y = y;
        ev.key = key;
        ev.text = std::move(text);
        ev.mods = mods;
        queue.push_back(std::move(ev));
    }
};

// One top-level X window with its own display connection and an image of the client size
// measured at construction (in shared memory when the server offers MIT-SHM).
class X11Surface {
  public:
    // Null when no display can be opened or it offers no 24-bit true-colour visual, or the
    // window cannot be created; nothing is reported then.
    static std::unique_ptr<X11Surface> open(Window::Impl& impl, int32_t width, int32_t height,
                                            const std::string& title);
    ~X11Surface();
    X11Surface(const X11Surface&) = delete;
    X11Surface& operator=(const X11Surface&) = delete;

    // Copies the overlap of the canvas and the image, and shows the image.
    void present(const Canvas& canvas);
    // Turns every waiting X event into queued events; false on the call that meets the close
    // request (or the window's destruction by someone else).
    bool pump(Window::Impl& impl);
    // A new image of this size (black), for a canvas that was resized.
    void resizeImage(int32_t width, int32_t height);
    // The X window id; 0 once the window is gone.
    unsigned long handle() const;

    struct State;

  private:
    explicit X11Surface(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace qor::ui

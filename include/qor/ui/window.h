// The window that shows a software canvas and turns the user's input into a queue of events.
// Two back ends, fixed when the window is built: "x11", a top-level X window (through Xlib,
// with MIT-SHM when the server offers it), and "ppm", the headless back end chosen when no
// display can be opened, which writes presented frames to PPM files when QEL_UI_DUMP asks.
//
// Everything runs on the calling thread; X events are read only inside pump, which never
// blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qor/ui/canvas.h"

namespace qor::ui {

// Event kinds.
enum : int32_t {
    kEventNone = 0,
    kEventClick = 1,   // left button pressed, and again when released; x, y in client pixels
    kEventKey = 2,     // a key of the key table (key set) or a typed character (text set)
    kEventClose = 3,   // the window was closed
    kEventWheel = 4,   // x = -1 for a turn away from the user, +1 towards
    kEventMotion = 5,  // the pointer moved (also sent before every wheel event)
};

// Modifier bits.
enum : int32_t { kModShift = 1, kModCtrl = 2, kModAlt = 4 };

// Key codes (X11 key symbols; Delete takes the keypad-Delete value).
enum : int32_t {
    kKeyBackspace = 0xFF08,
    kKeyTab = 0xFF09,
    kKeyReturn = 0xFF0D,
    kKeyEscape = 0xFF1B,
    kKeyHome = 0xFF50,
    kKeyLeft = 0xFF51,
    kKeyUp = 0xFF52,
    kKeyRight = 0xFF53,
    kKeyDown = 0xFF54,
    kKeyEnd = 0xFF57,
    kKeyDelete = 0xFF9F,
};

struct InputEvent {
    int32_t type = kEventNone;
    int32_t x = 0;
    int32_t y = 0;
    int32_t key = 0;   // key code, 0 for characters and pointer events
    std::string text;  // the typed character in UTF-8, empty otherwise
    int32_t mods = 0;  // Shift, Ctrl and Alt for keys; Shift alone for characters
};

// The key code of an X key symbol, 0 for keys that give no key event (letters and digits
// arrive as characters; modifiers, function keys and the rest give nothing).
int32_t keyCodeOfKeysym(unsigned long keysym);

// Whether a typed code point is delivered as a character: not a control character (C0, DEL,
// C1) and not a private-use one.
bool deliverableChar(uint32_t cp);

// Appends the code point as UTF-8 (0 appends nothing; the value is not range-checked).
void appendUtf8(std::string& s, uint32_t cp);

class Window {
  public:
    struct Impl;

    // Builds a width x height canvas of opaque black and one of the two back ends. Sizes whose
    // pixel count is negative or does not fit an array of pixels throw std::length_error
    // before anything is created.
    Window(int32_t width, int32_t height, const std::string& title);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Shows the canvas ("x11") or counts the frame and dumps it ("ppm", with QEL_UI_DUMP set
    // and not "0": /tmp/qel-ui-frame-NNN.ppm for the first QEL_UI_DUMP_MAX frames, default 8).
    void present();
    // Handles every waiting event; false on the call that meets the user's close request.
    bool pump();
    // Moves the oldest queued event into `ev`; false when the queue is empty.
    bool nextInput(InputEvent& ev);
    // Takes the oldest event: its type with x and y; 0 (x and y untouched) when empty.
    int32_t nextEvent(int32_t& x, int32_t& y);
    // Hands out and clears the size last reported by a resize; false when there is none.
    bool takeResize(int32_t* width = nullptr, int32_t* height = nullptr);
    // Gives the canvas a new size (both at least 1 and different), filled with opaque black.
    void resizeCanvas(int32_t width, int32_t height);
    bool buttonHeld() const;
    double devicePixelRatio() const;
    // The process that owns the window: this one.
    uint32_t windowPid() const;
    // The X window id, 0 in the "ppm" back end and once the window has been closed.
    unsigned long nativeHandle() const;

    std::unique_ptr<Impl> impl;
    Canvas canvas;
    bool ok = false;
    std::string backend;  // "x11" or "ppm"
};

}  // namespace qor::ui

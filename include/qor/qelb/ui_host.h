// The host interface of the bytecode machine: what a running program reaches of the program
// that embeds the machine (a drawing window with input events, a declarative UI surface,
// downloads, a software store, installs, per-app data, images, text measurement and scroll
// offsets). The machine borrows one host through VmConfig::ui and calls it only from its
// system calls, on the machine's own thread.
//
// The order of the virtual operations below is part of the interface: hosts are called through
// the table of virtual operations in exactly this order (the destructor takes the first two
// entries). Operations without a body must be provided by every host; the others report the
// feature as absent, so a host overrides only what it supports.
//
// Strings handed to a host live only for the call; so does the GuestMem view, which a host
// must not keep or use from another thread. Strings a host returns are copied and cut by the
// machine, never by the host.
#pragma once

#include <cstdint>
#include <string>

#include "qor/qelb/vm.h"

namespace qor::qelb {

class UiHost {
  public:
    virtual ~UiHost() = default;

    // Immediate-mode window: open (or replace) it, pump its messages (false ends the app),
    // show the frame drawn since the last present, and draw.
    virtual bool winOpen(const std::string& title, int width, int height, int flags) = 0;
    virtual bool winPump() = 0;
    virtual void present() = 0;
    virtual void clear(uint32_t colour) = 0;
    virtual void fillRect(int x, int y, int w, int h, uint32_t colour) = 0;
    virtual void line(int x0, int y0, int x1, int y1, uint32_t colour, int width) = 0;
    virtual void circle(int x, int y, int r, uint32_t colour) = 0;
    virtual void text(int x, int y, const std::string& text, uint32_t colour, int scale) = 0;
    // The type of the next pending event; its coordinates are kept for eventX and eventY.
    virtual int pollEvent(int& x, int& y) = 0;
    virtual int eventX() const { return 0; }
    virtual int eventY() const { return 0; }
    virtual void sleepMs(int milliseconds) = 0;

    // Declarative UI: a stream of commands builds a widget tree; uiPresent lays it out and
    // shows it, reading the 30-word block at resultAddr and writing its result words back
    // there (ui_ops.h). uiResultWord answers from the host's own copy of its last block.
    virtual void uiOpen(const std::string& /*title*/, int /*w*/, int /*h*/) {}
    virtual void uiCmd(uint32_t /*op*/, uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/,
                       uint32_t /*d*/, const GuestMem& /*mem*/, int32_t /*s1*/) {}
    virtual uint32_t uiPresent(const GuestMem& /*mem*/, uint32_t /*resultAddr*/) { return 0; }
    virtual void uiTheme(uint32_t /*mode*/) {}
    virtual uint32_t uiToken(uint32_t /*role*/) const { return 0; }

    // Downloads (jobs by handle; state 4 when downloads are absent). The host advances its
    // jobs itself; fetchPump and storePump are for its own use and never called by the machine.
    virtual int fetchStart(const std::string& /*url*/, const std::string& /*name*/) { return 0; }
    virtual void fetchPump() = 0;
    virtual int fetchState(int /*job*/) const { return 4; }
    virtual uint64_t fetchGot(int /*job*/) const { return 0; }
    virtual uint64_t fetchTotal(int /*job*/) const { return 0; }
    virtual bool fetchCancel(int /*job*/) { return false; }
    virtual std::string fetchFile(int /*job*/) const { return std::string(); }
    virtual int scrollOffset(int /*id*/) const { return 0; }

    // Images (state 2 when images are absent) and per-app data.
    virtual int imageLoad(const std::string& /*key*/) { return 0; }
    virtual int imageState(int /*handle*/) { return 2; }
    virtual uint32_t imageId(int /*handle*/, bool /*circle*/) { return 0; }
    virtual bool dataWrite(const std::string& /*name*/, const std::string& /*text*/) {
        return false;
    }
    // Fills *out; the integer result is not used by the machine.
    virtual int dataRead(const std::string& /*name*/, std::string* /*out*/) { return 0; }
    virtual int textWidth(const std::string& /*text*/, uint32_t /*style*/) { return 0; }
    virtual int fetchThreads(int /*n*/) { return 0; }

    // Installs, apps and the software store (store jobs in state 2 when it is absent).
    virtual int installStart(const std::string& /*what*/) { return 0; }
    virtual bool appInstall(const std::string& /*cachedFileName*/) { return false; }
    virtual bool appInstalled(const std::string& /*id*/) const { return false; }
    virtual bool appOpen(const std::string& /*id*/) { return false; }
    virtual std::string installOutput(int /*job*/) const { return std::string(); }
    virtual int storeLoad(const std::string& /*officialUrl*/) { return 0; }
    virtual void storePump() = 0;
    virtual int storeState(int /*job*/) const { return 2; }
    virtual int storeCount(int /*job*/) const { return 0; }
    virtual std::string storeText(int /*job*/, int /*index*/, uint32_t /*field*/) const {
        return std::string();
    }
    virtual uint64_t storeNum(int /*job*/, int /*index*/, uint32_t /*field*/) const { return 0; }
    virtual std::string storeReport(int /*job*/) const { return std::string(); }
    virtual uint32_t uiResultWord(uint32_t /*word*/) const { return 0; }
};

}  // namespace qor::qelb

// The system-call layer: every call with its edge values, without a host, through a recording
// host and through a host that keeps every default.
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "qelb_test_util.h"
#include "qor/qelb/syscall.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/ui_ops.h"
#include "vm_impl.h"

namespace {

using namespace qelbtest;

// The probe module has two 64 KiB pages of memory, so this is the first byte of the upper page.
// With 30 argument slots the stored block ends at 65536 + 8 + 30 * 8 = 65784. Inputs and buffers
// must stay clear of that range, which is why the tests place them below 6000 or close to the end
// at 131072.
constexpr uint32_t kOut = 65536;  // where the probe program stores the result and the slots

// A host that provides only the operations without a default.
struct MinimalHost : UiHost {
    // One log for the overrides here and in RecordingHost. Tests compare the entries as exact
    // text, so the format of an entry is part of the expectations.
    std::vector<std::string> calls;
    bool winOpen(const std::string& t, int w, int h, int f) override {
        calls.push_back("winOpen(" + t + "," + std::to_string(w) + "," + std::to_string(h) + "," +
                        std::to_string(f) + ")");
        return true;
    }
    // The comma operator logs the call first and then yields true, which the tables expect as
    // result 1.
    bool winPump() override { return calls.push_back("winPump"), true; }
    void present() override { calls.push_back("present"); }
    void clear(uint32_t c) override { calls.push_back("clear(" + std::to_string(c) + ")"); }
    void fillRect(int x, int y, int w, int h, uint32_t c) override {
        calls.push_back("fillRect(" + std::to_string(x) + "," + std::to_string(y) + "," +
                        std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(c) +
                        ")");
    }
    void line(int x0, int y0, int x1, int y1, uint32_t c, int w) override {
        calls.push_back("line(" + std::to_string(x0) + "," + std::to_string(y0) + "," +
                        std::to_string(x1) + "," + std::to_string(y1) + "," + std::to_string(c) +
                        "," + std::to_string(w) + ")");
    }
    void circle(int x, int y, int r, uint32_t c) override {
        calls.push_back("circle(" + std::to_string(x) + "," + std::to_string(y) + "," +
                        std::to_string(r) + "," + std::to_string(c) + ")");
    }
    void text(int x, int y, const std::string& t, uint32_t c, int s) override {
        calls.push_back("text(" + std::to_string(x) + "," + std::to_string(y) + "," + t + "," +
                        std::to_string(c) + "," + std::to_string(s) + ")");
    }
    // The return value is negative so that the test can see the sign reach all 64 bits of the
    // result: -3 must arrive as kAll - 2. Nothing is logged here.
    int pollEvent(int& x, int& y) override {
        x = 11, y = -12;
        return -3;
    }
    void sleepMs(int ms) override { calls.push_back("sleepMs(" + std::to_string(ms) + ")"); }
    void fetchPump() override {}
    void storePump() override {}
};

// A host with scripted answers for every operation that has a default.
struct RecordingHost : MinimalHost {
    // TextResults replaces this value case by case to try empty, fitting and overlong strings.
    std::string str = "hello world";                           // every string result
    // Word indexes, not byte offsets: uiPresent turns w into the address at + 4 * w, so {27, 1280}
    // lands 108 bytes into the block.
    std::vector<std::pair<uint32_t, uint32_t>> presentWrites;  // {word, value} in the block
    // Keeps the guest address the block was placed at, which a test can learn only through the
    // host.
    uint32_t presentAt = 0;
    std::vector<uint32_t> cmd;
    // These differ from the 11 and -12 that pollEvent hands out, so an expected value tells which
    // of the two sources it came from.
    int eventX() const override { return -7; }
    int eventY() const override { return 9; }
    void uiOpen(const std::string& t, int w, int h) override {
        calls.push_back("uiOpen(" + t + "," + std::to_string(w) + "," + std::to_string(h) + ")");
    }
    // Keeps all six words for comparison and also resolves s1 as a guest string address. The casts
    // between int32_t and uint32_t preserve the bits, so 0xFFFFFFFF arrives as -1 and is recorded
    // as 0xFFFFFFFF again.
    void uiCmd(uint32_t op, uint32_t a, uint32_t b, uint32_t c, uint32_t d, const GuestMem& mem,
               int32_t s1) override {
        cmd = {op, a, b, c, d, static_cast<uint32_t>(s1)};
        calls.push_back(std::string("uiCmd text=") + mem.str(static_cast<uint32_t>(s1)));
    }
    // The 99 returned here must not show up as the result of the system call. PresentExchange
    // expects 7, the value written to word 0 of the block, so the two are kept different on
    // purpose of the check.
    uint32_t uiPresent(const GuestMem& mem, uint32_t at) override {
        presentAt = at;
        for (auto [w, v] : presentWrites) mem.writeU32(at + 4 * w, v);
        return 99;
    }
    void uiTheme(uint32_t m) override { calls.push_back("uiTheme(" + std::to_string(m) + ")"); }
    // Sets bit 31, so a result that was sign-extended would differ from the expected 0x80000005.
    uint32_t uiToken(uint32_t r) const override { return r + 0x80000000u; }
    // Encodes both lengths in one number: "Key" and "a" give 3 * 100 + 1 = 301, and an empty URL
    // with "a" gives 1. Swapped or lost arguments therefore change the result.
    int fetchStart(const std::string& u, const std::string& n) override {
        return static_cast<int>(u.size() * 100 + n.size());
    }
    // Job 0 yields -1, the case that separates zero extension from sign extension.
    int fetchState(int job) const override { return job - 1; }
    // This count and the total below have bits above the low 32, so the expected 0x23456789 and 5
    // show that the program receives only the low word.
    uint64_t fetchGot(int) const override { return 0x123456789ull; }
    uint64_t fetchTotal(int) const override { return 0xFFFFFFFF00000005ull; }
    bool fetchCancel(int job) override { return job == 1; }
    std::string fetchFile(int) const override { return str; }
    int scrollOffset(int id) const override { return -id; }
    int imageLoad(const std::string& k) override { return static_cast<int>(k.size()); }
    int imageState(int) override { return 1; }
    // The flag lands in the lowest bit: handle 4 gives 8 without the circle and 9 with it.
    uint32_t imageId(int h, bool circle) override { return uint32_t(h) * 2 + circle; }
    bool dataWrite(const std::string& n, const std::string& t) override {
        calls.push_back("dataWrite(" + n + "," + t + ")");
        return true;
    }
    int dataRead(const std::string& n, std::string* out) override {
        calls.push_back("dataRead(" + n + ")");
        *out = str;
        return 1;
    }
    // Multiplies the length by the size, so "Key" at size 4 must give 12 and both arguments take
    // part in the result.
    int textWidth(const std::string& t, uint32_t s) override {
        return static_cast<int>(t.size() * s);
    }
    // Adding one turns the argument 0xFFFFFFFF, which arrives as -1, into 0.
    int fetchThreads(int n) override { return n + 1; }
    int installStart(const std::string& w) override { return static_cast<int>(w.size()); }
    bool appInstall(const std::string& f) override { return f == "a"; }
    bool appInstalled(const std::string& id) const override { return id == "a"; }
    bool appOpen(const std::string& id) override { return id == "a"; }
    std::string installOutput(int) const override { return str; }
    int storeLoad(const std::string& u) override { return static_cast<int>(u.size()); }
    int storeState(int) const override { return 7; }
    int storeCount(int job) const override { return job * 3; }
    std::string storeText(int, int, uint32_t) const override { return str; }
    // Packs index and field into separate bytes and sets bit 40 on top. Index 2 and field 3 give
    // 0x10000000203, of which the program must see only 0x203.
    uint64_t storeNum(int, int index, uint32_t field) const override {
        return (uint64_t(1) << 40) | (uint64_t(index) << 8) | field;
    }
    std::string storeReport(int) const override { return str; }
    uint32_t uiResultWord(uint32_t w) const override { return w * 10; }
};

// Runs one system call with the given argument words (each a 64-bit slot) after `setup` has
// prepared guest memory. The probe stores the result and the argument slots after the call at
// kOut; the machine stays alive for inspection.
struct Probe {
    Vm vm;
    RunResult r;
    uint64_t result = 0;
    // Holds the argument slots as they are after the call, since a call may write back into them
    // as the present exchange does.
    std::vector<uint64_t> slots;
    // Fetches the pointer from the machine at each use instead of caching it, so it needs a loaded
    // module.
    uint8_t* mem() { return vm.impl()->mem.data(); }
    uint64_t memSize() { return vm.impl()->mem.size(); }
    // Copies n raw bytes, NULs included. There is no bounds check, so addr + n must stay within
    // the guest memory.
    std::string at(uint32_t addr, size_t n) {
        return std::string(reinterpret_cast<const char*>(mem()) + addr, n);
    }
};

// Builds a one-function module around the call, loads it, lets setup fill memory and then runs it.
// It takes cfg by value because it replaces both output callbacks. The ASSERT inside leaves only
// this function, so after a failed load the calling test goes on with result 0 and no slots.
void probe(Probe& p, uint32_t no, std::vector<uint64_t> args, VmConfig cfg = {},
           const std::function<void(uint8_t*)>& setup = nullptr) {
    // Missing arguments become zero words up to the count the call declares, so a short list in a
    // table does not fail the frame check. Longer lists are kept as given.
    const size_t n = std::max<size_t>(args.size(), Vm::Impl::syscallArgc(no));
    args.resize(n, 0);
    // Slot 0 holds kOut, slot 1 the result and slots 2 onwards the arguments, hence 3 + n slots
    // with one to spare. The result slot starts as 0xDEAD, so an expected 0 means that the call
    // really stored a 0.
    std::string t =
        "QELB entry=0 mem=2\nfunc 0 main params=0 rets=0 slots=" + std::to_string(3 + n) +
        "\n  const.i32 a=0 bits=" + std::to_string(kOut) + "\n  const.i64 a=1 bits=0xDEAD\n";
    // The arguments are loaded as 64-bit constants, so a case can set bits above the low 32 and
    // check whether the call ignores them.
    for (size_t i = 0; i < n; ++i)
        t += "  const.i64 a=" + std::to_string(2 + i) + " bits=" + std::to_string(args[i]) + "\n";
    // Only stores follow the call. An out-of-bounds message that the call merely records is
    // therefore not raised by a later load, and such runs still end with code 0.
    t += "  syscall a=" + std::to_string(no) + " b=1 c=2\n  store.i64 a=0 b=1 c=0\n";
    for (size_t i = 0; i < n; ++i)
        t +=
            "  store.i64 a=0 b=" + std::to_string(2 + i) + " c=" + std::to_string(8 + 8 * i) + "\n";
    t += "  ret a=4294967295\n";
    const std::vector<uint8_t> bytes = writeModule(asmText(t));
    // The callbacks hold a reference to p, so the Probe must stay where it is for as long as its
    // machine can run.
    cfg.stdoutWrite = [&p](const char* s, size_t k) { p.r.out.append(s, k); };
    cfg.stderrWrite = [&p](const char* s, size_t k) { p.r.errOut.append(s, k); };
    ASSERT_TRUE(p.vm.load(bytes.data(), bytes.size(), cfg, p.r.err)) << p.r.err;
    // This has to come between load and run: the guest memory is there only after the load, and
    // the program must find the prepared bytes when it starts.
    if (setup) setup(p.mem());
    p.r.code = p.vm.run(p.r.err);
    // Copied even when the run failed. If the call ended the run, the stores never happened and
    // this reads the untouched zeros at kOut.
    std::memcpy(&p.result, p.mem() + kOut, 8);
    p.slots.resize(n);
    for (size_t i = 0; i < n; ++i) std::memcpy(&p.slots[i], p.mem() + kOut + 8 + 8 * i, 8);
}

// Writes exactly the bytes of s and adds no terminator. Callers that need one include it in the
// length, as in std::string("Key", 4), or rely on the zeros around it.
void put(uint8_t* m, uint32_t addr, const std::string& s) {
    std::memcpy(m + addr, s.data(), s.size());
}

VmConfig withHost(UiHost* h) {
    VmConfig c;
    c.ui = h;
    return c;
}

// All bits set, which is -1 as a signed result. Small negative results are written relative to it:
// kAll - 6 is -7.
constexpr uint64_t kAll = ~uint64_t(0);

TEST(QelbUiHost, SignaturesAndDefaults) {
    // These checks run at compile time. Comparing member pointer types pins the parameter types,
    // the return type and the const qualifier, so a changed signature stops the build here.
    static_assert(std::is_abstract_v<UiHost>);
    static_assert(std::has_virtual_destructor_v<UiHost>);
    static_assert(std::is_same_v<decltype(&UiHost::uiCmd),
                                 void (UiHost::*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                  const GuestMem&, int32_t)>);
    static_assert(std::is_same_v<decltype(&UiHost::dataRead),
                                 int (UiHost::*)(const std::string&, std::string*)>);
    static_assert(std::is_same_v<decltype(&UiHost::storeNum),
                                 uint64_t (UiHost::*)(int, int, uint32_t) const>);
    MinimalHost h;
    // Calling through a const reference also proves that these operations are const; the others
    // need h itself.
    const UiHost& c = h;
    GuestMem g;
    // Joining the values with | lets one comparison cover all four, because the result is 0 only
    // if each of them is 0.
    EXPECT_EQ(c.eventX() | c.eventY() | int(c.uiToken(1)) | int(h.uiPresent(g, 0)), 0);
    EXPECT_EQ(c.fetchState(1), 4);
    EXPECT_EQ(c.storeState(1), 2);
    EXPECT_EQ(h.imageState(1), 2);
    EXPECT_EQ(c.fetchGot(1) + c.fetchTotal(1) + c.storeNum(1, 2, 3), 0u);
    EXPECT_FALSE(h.fetchCancel(1) || h.dataWrite("a", "b") || h.appInstall("a") ||
                 c.appInstalled("a") || h.appOpen("a"));
    // A non-empty start value shows that the default read leaves the caller's string alone as well
    // as returning 0.
    std::string out = "kept";
    EXPECT_EQ(h.dataRead("n", &out), 0);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(c.fetchFile(1) + c.installOutput(1) + c.storeText(1, 2, 3) + c.storeReport(1), "");
    EXPECT_EQ(h.fetchStart("u", "n") + h.imageLoad("k") + int(h.imageId(1, true)) +
                  h.textWidth("t", 1) + h.fetchThreads(4) + h.installStart("w") + h.storeLoad("u") +
                  c.storeCount(1) + c.scrollOffset(1) + int(c.uiResultWord(16)),
              0);
    // Guest programs and hosts share these numbers. The last word of the 30-word block has index
    // 29, and the operation count is one above the highest operation checked here, 27.
    EXPECT_EQ(kPresentResultWords, 30u);
    EXPECT_EQ(UI_OP_ICONBUTTON, 27u);
    EXPECT_EQ(UI_OP_COUNT, 28u);
    EXPECT_EQ(kShowDprMilliWord, 29u);
}

// Results of host calls without a host, with a host that keeps every default, and with the
// scripted host. Memory holds the string "a" at 100 and "Key" at 200.
TEST(QelbSyscall, HostCallResults) {
    struct Case {
        uint32_t no;
        std::vector<uint64_t> args;
        // Expected results for the three set-ups, in the order in which they run below.
        uint64_t none, defaults, scripted;
    };
    // The table fixes how each result widens to 64 bits. Poll and event results are sign-extended,
    // so -3 is kAll - 2. Scroll offsets and fetch states are zero-extended, so -5 is 0xFFFFFFFB.
    // State calls answer without a host too: 4 for a fetch, 2 for a store or an image.
    const Case cases[] = {
        {SYS_WIN_PUMP, {}, 0, 1, 1},
        {SYS_POLL_EVENT, {}, 0, kAll - 2, kAll - 2},
        {SYS_EVENT_X, {}, 0, 0, kAll - 6},
        {SYS_EVENT_Y, {}, 0, 0, 9},
        {SYS_UI_RESULT, {16}, 0, 0, 160},
        {SYS_UI_TOKEN, {5}, 0, 0, 0x80000005u},
        {SYS_FETCH_START, {200, 100}, 0, 0, 301},
        {SYS_FETCH_START, {0xFFFFFFF0, 100}, 0, 0, 1},  // a URL outside memory is empty
        {SYS_FETCH_STATE, {0}, 4, 4, 0xFFFFFFFFu},      // -1 zero-extended
        {SYS_FETCH_GOT, {1}, 0, 0, 0x23456789u},
        {SYS_FETCH_TOTAL, {1}, 0, 0, 5},
        {SYS_FETCH_CANCEL, {1}, 0, 0, 1},
        {SYS_STORE_LOAD, {200}, 0, 0, 3},
        {SYS_STORE_STATE, {1}, 2, 2, 7},
        {SYS_STORE_COUNT, {2}, 0, 0, 6},
        {SYS_STORE_NUM, {1, 2, 3}, 0, 0, 0x203},
        {SYS_INSTALL_START, {200}, 0, 0, 3},
        {SYS_APP_INSTALL, {100}, 0, 0, 1},
        {SYS_APP_OPEN, {200}, 0, 0, 0},
        {SYS_APP_INSTALLED, {100}, 0, 0, 1},
        {SYS_FETCH_THREADS, {0xFFFFFFFF}, 0, 0, 0},
        {SYS_TEXT_WIDTH, {200, 4}, 0, 0, 12},
        {SYS_IMG_LOAD, {200}, 0, 0, 3},
        {SYS_IMG_STATE, {1}, 2, 2, 1},
        {SYS_IMG_ID, {4, 0x100000000ull}, 0, 0, 8},  // only the low 32 bits are the flag
        {SYS_IMG_ID, {4, 2}, 0, 0, 9},
        {SYS_SCROLL_POS, {5}, 0, 0, 0xFFFFFFFBu},
        {SYS_WIN_OPEN, {200, 3, 640, 480, 1}, 0, 1, 1},
    };
    auto setup = [](uint8_t* m) {
        put(m, 100, std::string("a", 2));
        put(m, 200, std::string("Key", 4));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("syscall " + std::to_string(c.no));
        // Each case gets new machines and hosts, so no state carries over from one system call to
        // the next.
        Probe none, def, rec;
        MinimalHost mh;
        RecordingHost rh;
        probe(none, c.no, c.args, {}, setup);
        probe(def, c.no, c.args, withHost(&mh), setup);
        probe(rec, c.no, c.args, withHost(&rh), setup);
        // This includes the case with the URL address outside memory, because the probe does no
        // load after the call.
        for (Probe* p : {&none, &def, &rec}) EXPECT_EQ(p->r.code, 0) << p->r.err;
        EXPECT_EQ(none.result, c.none);
        EXPECT_EQ(def.result, c.defaults);
        EXPECT_EQ(rec.result, c.scripted);
    }
}

TEST(QelbSyscall, DrawingCallsReachTheHostWithTheirWords) {
    struct Case {
        uint32_t no;
        std::vector<uint64_t> args;
        std::string call;
    };
    // The expected text shows how each word is read. Coordinates are signed, so 0xFFFFFFFE prints
    // as -2, while colours are unsigned, so 0xFFFFFFFF prints as 4294967295. For the text of
    // SYS_TEXT, length 2 cuts "Key" to "Ke" and length 0 reads to the terminator.
    const Case cases[] = {
        {SYS_WIN_OPEN, {200, 3, 640, 480, 7}, "winOpen(Key,640,480,7)"},
        {SYS_WIN_OPEN, {200, 2, 0xFFFFFFFF, 0, 0}, "winOpen(Ke,-1,0,0)"},  // exact length
        {SYS_PRESENT, {}, "present"},
        {SYS_CLEAR, {0x1FF00FF00ull}, "clear(4278255360)"},  // low 32 bits of the slot
        {SYS_RECT, {1, 0xFFFFFFFE, 3, 4, 5}, "fillRect(1,-2,3,4,5)"},
        {SYS_LINE, {1, 2, 3, 4, 0xFFFFFFFF, 2}, "line(1,2,3,4,4294967295,2)"},
        {SYS_CIRCLE, {10, 20, 5, 6}, "circle(10,20,5,6)"},
        {SYS_TEXT, {1, 2, 200, 2, 3, 4}, "text(1,2,Ke,3,4)"},
        {SYS_TEXT, {1, 2, 200, 0, 3, 4}, "text(1,2,Key,3,4)"},  // up to the NUL
        {SYS_SLEEP_MS, {25}, "sleepMs(25)"},
        {SYS_UI_OPEN, {200, 300, 400}, "uiOpen(Key,300,400)"},
        {SYS_UI_THEME, {2}, "uiTheme(2)"},
        {SYS_UI_CMD, {UI_OP_TEXT, 1, 2, 3, 4, 200}, "uiCmd text=Key"},
        {SYS_DATA_WRITE, {200, 100}, "dataWrite(Key,a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Probe p;
        RecordingHost h;
        probe(p, c.no, c.args, withHost(&h), [](uint8_t* m) {
            put(m, 100, std::string("a", 2));
            put(m, 200, std::string("Key", 4));
        });
        EXPECT_EQ(p.r.code, 0) << p.r.err;
        // Exactly one entry: the call must neither be dropped nor reach the host twice. It is an
        // ASSERT because the next line reads entry 0.
        ASSERT_EQ(h.calls.size(), 1u);
        EXPECT_EQ(h.calls[0], c.call);
        // Opening the window and writing data return the host's true as 1; the other calls in the
        // table give 0. Adding 0u turns the bool into an unsigned number for the comparison.
        EXPECT_EQ(p.result, 0u + (c.no == SYS_WIN_OPEN || c.no == SYS_DATA_WRITE));
        // Without a host nothing happens and the result is 0.
        Probe q;
        probe(q, c.no, c.args);
        EXPECT_EQ(q.r.code, 0) << q.r.err;
        EXPECT_EQ(q.result, 0u);
    }
    // The command words pass unchanged; a bad title or text address gives the empty string
    // and a pending out-of-bounds message, which ends the run at its next load.
    Probe p;
    RecordingHost h;
    // Operation 99 lies beyond UI_OP_COUNT, which is 28, and still has to reach the host: this
    // layer does not filter operations.
    probe(p, SYS_UI_CMD, {99, 0xFFFFFFFF, 2, 3, 4, 0xFFFFFFFF}, withHost(&h));
    EXPECT_EQ(h.cmd, (std::vector<uint32_t>{99, 0xFFFFFFFF, 2, 3, 4, 0xFFFFFFFF}));
    EXPECT_EQ(h.calls[0], "uiCmd text=");
    Probe q;
    RecordingHost h2;
    // Three bytes from 131070 would end at 131073, one past the 131072 bytes of memory. The host
    // is still called, with an empty title and the other words intact.
    probe(q, SYS_WIN_OPEN, {131070, 3, 1, 2, 3}, withHost(&h2));
    EXPECT_EQ(h2.calls[0], "winOpen(,1,2,3)");
    EXPECT_EQ(q.r.code, 0) << q.r.err;  // the probe only stores after the call
}

TEST(QelbSyscall, PresentExchange) {
    // A host writing 7 into word 0 and the geometry into words 27-29.
    Probe p;
    RecordingHost h;
    h.presentWrites = {{0, 7}, {27, 1280}, {28, 720}, {29, 1500}};
    std::vector<uint64_t> block(30);
    // The upper half of every slot is set to 5, so a slot that went through the 32-bit block can
    // be told from one that was left alone: word 1 comes back as 1 instead of 0x500000001.
    for (uint32_t i = 0; i < 30; ++i) block[i] = 0x500000000ull + i;
    probe(p, SYS_UI_PRESENT, block, withHost(&h));
    ASSERT_EQ(p.r.code, 0) << p.r.err;
    // The block starts 256 bytes below the end of memory, at 131072 - 256 = 130816. Its 30 words
    // take 120 bytes, which leaves 136 bytes above it.
    EXPECT_EQ(h.presentAt, 0x1FF00u);  // 128 KiB of memory
    EXPECT_EQ(p.result, 7u);
    EXPECT_EQ(p.slots[0], 7u);
    for (uint32_t i = 1; i < 27; ++i) EXPECT_EQ(p.slots[i], i) << i;  // low 32 bits only
    EXPECT_EQ(p.slots[27], 1280u);
    EXPECT_EQ(p.slots[28], 720u);
    EXPECT_EQ(p.slots[29], 1500u);
    uint32_t w5;
    // Word 5 lies 5 * 4 = 20 bytes into the block. Reading it from memory shows that the words
    // really pass through guest memory and not only through the host call.
    std::memcpy(&w5, p.mem() + 0x1FF00 + 20, 4);
    EXPECT_EQ(w5, 5u);
    // The defaults hand the block back; the 136 bytes above it are left alone.
    struct G {
        // Word 0 decides whether the exchange takes place. In these cases 130816 - 31 still allows
        // it, while 130816 - 29 and 131072 give result 0 without touching the block. The very
        // large 0xFFFFFFF0 is exchanged and comes back unchanged.
        uint64_t w0;
        uint64_t result;
        bool exchanged;
    };
    for (G g : {G{0, 0, true}, G{0xFFFFFFF0, 0xFFFFFFF0, true}, G{131072, 0, false},
                G{130816 - 29, 0, false}, G{130816 - 31, 130816 - 31, true}}) {
        SCOPED_TRACE(g.w0);
        Probe d;
        MinimalHost mh;
        // Only word 0 changes between the rounds; the other words keep their upper half of 5 from
        // above.
        block[0] = g.w0;
        // The pattern 0xAB fills the bytes from the end of the block to the end of memory, so a
        // write beyond word 29 shows up.
        probe(d, SYS_UI_PRESENT, block, withHost(&mh),
              [](uint8_t* m) { std::memset(m + 0x1FF00 + 120, 0xAB, 136); });
        ASSERT_EQ(d.r.code, 0) << d.r.err;
        EXPECT_EQ(d.result, g.result);
        EXPECT_EQ(d.slots[1], g.exchanged ? 1u : 0x500000001ull);
        // The lowest byte of word 1 is 1 if the block was written and still 0 if the exchange was
        // refused.
        EXPECT_EQ(d.mem()[0x1FF00 + 4], g.exchanged ? 1 : 0);
        EXPECT_EQ(d.at(0x1FF00 + 120, 136), std::string(136, '\xAB'));
    }
    // No host: 0 and the slots stay.
    Probe n;
    block[0] = 3;
    probe(n, SYS_UI_PRESENT, block);
    EXPECT_EQ(n.result, 0u);
    EXPECT_EQ(n.slots[0], 3u);
    EXPECT_EQ(n.slots[1], 0x500000001ull);
}

// Text results into the program's buffer at 1000 (pre-filled with 'x').
TEST(QelbSyscall, TextResults) {
    struct Case {
        uint32_t no;
        std::vector<uint64_t> args;
        std::string hostStr;
        bool minimal;  // the host keeps the defaults
        uint64_t result;
        std::string written;  // bytes at 1000 afterwards (the rest stays 'x')
    };
    // Two rules for a tight buffer appear here. Store text, install output and data reads cut the
    // string and return the length without the NUL: "hello world" in 6 bytes gives "hello" and 5.
    // Fetch file and store report write all or nothing and return 1 or 0, so "abcde" needs 6
    // bytes. An empty file path gives 0, but an empty report gives 1 and a lone NUL.
    const Case cases[] = {
        {SYS_STORE_TEXT, {1, 2, 3, 1000, 6}, "hello world", false, 5, std::string("hello\0", 6)},
        {SYS_STORE_TEXT, {1, 2, 3, 1000, 1}, "hello world", false, 0, "x"},
        {SYS_STORE_TEXT, {1, 2, 3, 131071, 2}, "hello", false, 0, ""},  // buffer past the end
        {SYS_STORE_TEXT, {1, 2, 3, 1000, 6}, "", true, 0, std::string("\0x", 2)},
        {SYS_INSTALL_OUTPUT, {1, 1000, 3}, "abc", false, 2, std::string("ab\0x", 4)},
        {SYS_DATA_READ, {200, 1000, 20}, "", false, 0, std::string("\0x", 2)},
        {SYS_DATA_READ, {200, 1000, 20}, "v", true, 0, std::string("\0x", 2)},
        {SYS_DATA_READ, {200, 1000, 3}, "value", false, 2, std::string("va\0x", 4)},
        {SYS_FETCH_FILE, {1, 1000, 5}, "abcde", false, 0, "xxxxxx"},
        {SYS_FETCH_FILE, {1, 1000, 6}, "abcde", false, 1, std::string("abcde\0x", 7)},
        {SYS_FETCH_FILE, {1, 1000, 6}, "", false, 0, "x"},
        {SYS_STORE_REPORT, {1, 1000, 6}, "", true, 1, std::string("\0x", 2)},
        {SYS_STORE_REPORT, {1, 1000, 3}, "abc", false, 0, "xxxx"},
        {SYS_STORE_REPORT, {1, 1000, 4}, "abc", false, 1, std::string("abc\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.no) + " " + c.hostStr);
        Probe p;
        RecordingHost rh;
        MinimalHost mh;
        rh.str = c.hostStr;
        // The two hosts have different types, so one side is cast to UiHost* to give the
        // conditional a common type.
        probe(p, c.no, c.args, withHost(c.minimal ? static_cast<UiHost*>(&mh) : &rh),
              [](uint8_t* m) {
                  // An 'x' expected after the text proves that the call stopped there; an expected
                  // "x" alone means that nothing was written, not even a NUL.
                  std::memset(m + 1000, 'x', 32);
                  put(m, 200, std::string("Key", 4));
              });
        ASSERT_EQ(p.r.code, 0) << p.r.err;
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.at(1000, c.written.size()), c.written);
        // Without a host: 0 and nothing written.
        Probe q;
        probe(q, c.no, c.args, {}, [](uint8_t* m) { std::memset(m + 1000, 'x', 32); });
        EXPECT_EQ(q.result, 0u);
        EXPECT_EQ(q.at(1000, 32), std::string(32, 'x'));
    }
}

// Calls that need no host, with the memory prepared by setup and the bytes expected at 1000.
TEST(QelbSyscall, StringsAndFormatting) {
    struct Case {
        uint32_t no;
        std::vector<uint64_t> args;
        uint64_t result;
        std::string written;
    };
    // The search ignores case and gives the index or -1. An unreadable text is not found, while an
    // unreadable pattern counts as empty and matches at 0. The number format takes buffer, size,
    // value, decimals and suffix address: 12345 with 2 decimals is "123.45", 5 becomes "0.05", and
    // 9 decimals act like 3. Size 4 keeps "123" and the NUL.
    const Case cases[] = {
        {SYS_STR_FIND, {300, 400}, 3, ""},     // LO in hello
        {SYS_STR_FIND, {300, 410}, 0, ""},     // empty pattern
        {SYS_STR_FIND, {420, 400}, kAll, ""},  // shorter text
        {SYS_STR_FIND, {300, 430}, kAll, ""},  // no match
        {SYS_STR_FIND, {0xFFFFFF00, 400}, kAll, ""},
        {SYS_STR_FIND, {300, 131072}, 0, ""},
        {SYS_STR_FIND, {440, 400}, 0, ""},  // "Lo" at the start
        {SYS_FMT_NUM, {1000, 16, 12345, 2, 0}, 6, std::string("123.45\0", 7)},
        {SYS_FMT_NUM, {1000, 16, 5, 2, 0}, 4, std::string("0.05\0", 5)},
        {SYS_FMT_NUM, {1000, 16, 0xFFFFFFFB, 1, 0}, 4, std::string("-0.5\0", 5)},
        {SYS_FMT_NUM, {1000, 16, 123456, 9, 0}, 7, std::string("123.456\0", 8)},
        {SYS_FMT_NUM, {1000, 16, 7, 0, 450}, 4, std::string("7 ms\0", 5)},
        {SYS_FMT_NUM, {1000, 16, 0x80000000, 0, 0}, 11, std::string("-2147483648\0", 12)},
        {SYS_FMT_NUM, {1000, 16, 0, 3, 0}, 5, std::string("0.000\0", 6)},
        {SYS_FMT_NUM, {1000, 4, 12345, 0, 0}, 3, std::string("123\0x", 5)},
        {SYS_FMT_NUM, {1000, 1, 12345, 0, 0}, 0, "x"},
        {SYS_FMT_NUM, {131070, 3, 1, 0, 0}, 0, "x"},
        {SYS_STR_COPY, {1000, 16, 300}, 5, std::string("hello\0x", 7)},
        {SYS_STR_COPY, {1000, 3, 300}, 2, std::string("he\0x", 4)},
        {SYS_STR_COPY, {1000, 16, 0xFFFFFFFF}, 0, std::string("\0x", 2)},
        {SYS_STR_COPY, {0xFFFFFFF0, 0x20, 300}, 0, "x"},
        {SYS_READ, {1, 1000, 5}, 0, "x"},
        {SYS_YIELD, {}, 0, ""},
        {H_FD_PRESTAT_GET, {3, 1000}, 8, "x"},
        {H_FD_CLOSE, {3}, 0, ""},
        {H_SCHED_YIELD, {}, 0, ""},
        {H_NOOP, {}, 0, ""},
        {H_FD_FDSTAT_GET, {1, 1000}, 0, std::string("\2", 1) + std::string(23, '\0') + "x"},
        {H_FD_READ, {0, 0, 0, 1000}, 0, std::string(4, '\0') + "x"},
        {H_POLL_ONEOFF, {0, 0, 0, 1000}, 0, std::string(4, '\0') + "x"},
        {H_FD_SEEK, {0, 0, 0, 1000}, 0, std::string(8, '\0') + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("syscall " + std::to_string(c.no) +
                     " a0=" + std::to_string(c.args.empty() ? 0 : c.args[0]));
        Probe p;
        // The bytes at 410 are not set and stay zero, which makes that address an empty pattern.
        probe(p, c.no, c.args, {}, [](uint8_t* m) {
            std::memset(m + 1000, 'x', 64);
            put(m, 300, std::string("hello", 6));
            put(m, 400, std::string("LO", 3));
            put(m, 420, std::string("he", 3));
            put(m, 430, std::string("lx", 3));
            put(m, 440, std::string("Lo!", 4));
            put(m, 450, std::string(" ms", 4));
        });
        ASSERT_EQ(p.r.code, 0) << p.r.err;
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.at(1000, c.written.size()), c.written);
    }
}

TEST(QelbSyscall, StrCopyReadsTheWholeSourceFirst) {
    Probe p;
    // Source and target overlap by two bytes. Copying byte by byte would read back its own output
    // and overwrite the terminator before reaching it. Reading first gives "ab" followed by the
    // whole "abcdef".
    probe(p, SYS_STR_COPY, {1002, 16, 1000}, {}, [](uint8_t* m) { put(m, 1000, "abcdef"); });
    EXPECT_EQ(p.result, 6u);
    EXPECT_EQ(p.at(1000, 9), std::string("ababcdef\0", 9));
}

TEST(QelbSyscall, ConsoleOutput) {
    struct Case {
        std::vector<uint64_t> args;
        uint64_t result;
        std::string out, err;
        bool pending;  // an out-of-bounds message stays recorded
    };
    // The arguments are descriptor, address and length, where length 0 means up to the NUL. An
    // explicit range that leaves memory prints nothing yet returns its length, whereas the scan to
    // the NUL prints what it found before the end.
    const Case cases[] = {
        {{1, 300, 5}, 5, "hello", "", false},
        {{2, 300, 2}, 2, "", "he", false},
        {{3, 300, 5}, 5, "hello", "", false},  // any other descriptor: standard output
        {{1, 0, 0}, 0, "", "", false},         // nothing, but the callback is called
        {{1, 300, 0}, 5, "hello", "", false},  // up to the NUL
        {{1, 1000, 0}, 4096, std::string(4096, 'z'), "", false},  // at most 4096 bytes
        {{1, 131070, 0}, 2, "ab", "", true},  // the scan runs off the end of memory
        {{1, 131070, 3}, 3, "", "", true},    // nothing written, the length returned
        {{1, 0xFFFFFFFF, 0}, 0, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.args[1]) + "," + std::to_string(c.args[2]));
        Probe p;
        probe(p, SYS_WRITE, c.args, {}, [](uint8_t* m) {
            put(m, 300, std::string("hello", 6));
            // 5000 bytes without a NUL are more than the limit of 4096, so it is the limit and not
            // a terminator that ends the scan.
            std::memset(m + 1000, 'z', 5000);
            // Fills the last two bytes of memory, so no terminator follows before the end.
            put(m, 131070, "ab");
        });
        EXPECT_EQ(p.r.code, 0) << p.r.err;
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.r.out, c.out);
        EXPECT_EQ(p.r.errOut, c.err);
        // The run itself succeeds in all cases, so the recorded message can be seen only by
        // looking into the machine.
        EXPECT_EQ(!p.vm.impl()->trap.empty(), c.pending);
    }
    // A set callback receives the empty write.
    int calls = 0;
    VmConfig cfg;
    Vm vm;
    std::string err;
    // Built by hand because probe() installs its own output callback. Only the descriptor in slot
    // 0 is set by the program.
    const std::vector<uint8_t> b =
        writeModule(asmText("func 0 main params=0 rets=0 slots=3\n  const.i32 a=0 bits=1\n"
                            "  syscall a=1 b=4294967295 c=0\n  ret a=4294967295\n"));
    // Adds one per call plus the number of bytes, so a total of 1 can mean only a single call with
    // no bytes.
    cfg.stdoutWrite = [&calls](const char*, size_t n) { calls += 1 + int(n); };
    ASSERT_TRUE(vm.load(b.data(), b.size(), cfg, err));
    EXPECT_EQ(vm.run(err), 0) << err;
    EXPECT_EQ(calls, 1);
}

TEST(QelbSyscall, FdWrite) {
    // Two entries at 500: "hel" at 300 and "lo" at 303; an empty one in between.
    auto setup = [](uint8_t* m) {
        put(m, 300, "hello");
        // Each entry is a pair of 32-bit words, address and length, and takes 8 bytes. The third
        // entry therefore starts at 516, which a later probe uses as a table of its own.
        const uint32_t iov[6] = {300, 3, 0, 0, 303, 2};
        std::memcpy(m + 500, iov, sizeof iov);
        const uint32_t bad[4] = {131070, 8, 300, 1};
        std::memcpy(m + 600, bad, sizeof bad);
    };
    Probe p;
    probe(p, H_FD_WRITE, {1, 500, 3, 1000}, {}, setup);
    ASSERT_EQ(p.r.code, 0) << p.r.err;
    EXPECT_EQ(p.r.out, "hello");
    EXPECT_EQ(p.result, 0u);
    // The number of bytes goes to the address in the fourth argument, 3 + 0 + 2 = 5, while the
    // result slot holds 0 for success.
    EXPECT_EQ(p.at(1000, 4), std::string("\5\0\0\0", 4));
    Probe e;
    probe(e, H_FD_WRITE, {2, 516, 1, 1000}, {}, setup);  // {303, 2}
    EXPECT_EQ(e.r.errOut, "lo");
    // A buffer past the end still counts; the message stays recorded and the next entry fails.
    Probe b;
    probe(b, H_FD_WRITE, {1, 600, 1, 1000}, {}, setup);
    EXPECT_EQ(b.r.code, 0) << b.r.err;
    EXPECT_EQ(b.at(1000, 4), std::string("\x8\0\0\0", 4));
    Probe b2;
    probe(b2, H_FD_WRITE, {1, 600, 2, 1000}, {}, setup);
    EXPECT_EQ(b2.r.code, -1);
    // The message names the first entry's buffer, 131070 with length 8, although it is the load of
    // the second entry that ends the run.
    EXPECT_EQ(b2.r.err, "qelb trap: memory access out of bounds (addr=131070 len=8 size=131072)");
    EXPECT_EQ(b2.r.out, "");
    // An entry table past the end, a count that reaches past it, a bad result address.
    for (std::vector<uint64_t> a : {std::vector<uint64_t>{1, 131068, 1, 1000},
                                    std::vector<uint64_t>{1, 500, 0x20000000, 1000},
                                    std::vector<uint64_t>{1, 500, 1, 131070}}) {
        Probe f;
        // The table at 131068 has room for only 4 of its 8 bytes. A count of 0x20000000 makes 2^32
        // bytes, which would be 0 in 32-bit arithmetic and must not pass as an empty table. The
        // result word at 131070 would end at 131074.
        probe(f, H_FD_WRITE, a, {}, setup);
        EXPECT_EQ(f.r.code, -1);
        EXPECT_EQ(f.r.err.rfind("qelb trap: memory access out of bounds", 0), 0u) << f.r.err;
    }
}

TEST(QelbSyscall, ArgumentAndEnvironmentTables) {
    VmConfig cfg;
    // The empty argument in the middle still takes one byte for its NUL, so the strings start at
    // 1200, 1200 + 5 = 1205 and 1205 + 1 = 1206.
    cfg.args = {"prog", "", "xyz"};
    cfg.env = {"A=1", "LONGER=xyz"};
    Probe p;
    probe(p, SYS_ARGS_GET, {1000, 1100, 1200}, cfg);
    ASSERT_EQ(p.r.code, 0) << p.r.err;
    EXPECT_EQ(p.at(1000, 4), std::string("\3\0\0\0", 4));
    uint32_t ptrs[3];
    std::memcpy(ptrs, p.mem() + 1100, 12);
    EXPECT_EQ(ptrs[0], 1200u);
    EXPECT_EQ(ptrs[1], 1205u);
    EXPECT_EQ(ptrs[2], 1206u);
    EXPECT_EQ(p.at(1200, 10), std::string("prog\0\0xyz\0", 10));

    Probe h;
    probe(h, H_ARGS_GET, {1100, 1200}, cfg);
    EXPECT_EQ(h.at(1200, 10), std::string("prog\0\0xyz\0", 10));
    std::memcpy(ptrs, h.mem() + 1100, 12);
    EXPECT_EQ(ptrs[2], 1206u);
    Probe s;
    probe(s, H_ARGS_SIZES_GET, {1000, 1004}, cfg);
    // The escapes are octal: \12 is 10, the total of 5 + 1 + 4 bytes with terminators. For the
    // environment below, \17 is 15, from 4 + 11.
    EXPECT_EQ(s.at(1000, 8), std::string("\3\0\0\0\12\0\0\0", 8));
    Probe es;
    probe(es, H_ENVIRON_SIZES_GET, {1000, 1004}, cfg);
    EXPECT_EQ(es.at(1000, 8), std::string("\2\0\0\0\17\0\0\0", 8));
    Probe eg;
    probe(eg, H_ENVIRON_GET, {1100, 1200}, cfg);
    EXPECT_EQ(eg.at(1200, 15), std::string("A=1\0LONGER=xyz\0", 15));
    Probe none;
    // With no environment strings neither the pointer table nor the buffer may be touched, so both
    // marker bytes must survive.
    probe(none, H_ENVIRON_GET, {1100, 1200}, {}, [](uint8_t* m) { m[1100] = m[1200] = 'q'; });
    EXPECT_EQ(none.mem()[1100] + none.mem()[1200], 2 * 'q');

    // The environment strings back to back; a buffer too small for the second keeps one.
    for (auto [size, count, bytes] :
         {std::tuple<uint32_t, int, std::string>{15, 2, "A=1\0LONGER=xyz\0"},
          {14, 1, std::string("A=1\0", 4)},
          {3, 0, ""}}) {
        Probe e;
        // "A=1" needs 4 bytes with its NUL and the second string 11 more. Size 15 holds both, 14
        // only the first and 3 none, and the count at 1000 follows the strings that fit.
        probe(e, SYS_ENV_GET, {1000, 1200, size}, cfg);
        ASSERT_EQ(e.r.code, 0) << e.r.err;
        EXPECT_EQ(e.mem()[1000], count);
        EXPECT_EQ(e.at(1200, bytes.size()), std::string(bytes.data(), bytes.size()));
    }
    // Failed writes fail the call with the out-of-bounds message.
    const std::pair<uint32_t, std::vector<uint64_t>> bad[] = {
        {SYS_ARGS_GET, {1000, 1100, 131070}},     {SYS_ARGS_GET, {131070, 1100, 1200}},
        {SYS_ARGS_GET, {1000, 0xFFFFFFFC, 1200}},  // the array does not wrap to address 0
        {SYS_ENV_GET, {131069, 1200, 100}},       {SYS_ENV_GET, {1000, 131070, 100}},
        {H_ARGS_GET, {1100, 0xFFFFFFFF}},         {H_ARGS_SIZES_GET, {1000, 131069}},
        {H_ENVIRON_SIZES_GET, {131069, 1000}},    {H_ENVIRON_GET, {131070, 1200}},
        {H_CLOCK_TIME_GET, {0, 0, 131065}},       {H_FD_FDSTAT_GET, {0, 131050}},
        {H_FD_READ, {0, 0, 0, 131069}},           {H_FD_SEEK, {0, 0, 0, 131065}},
        {H_POLL_ONEOFF, {0, 0, 0, 0xFFFFFFFF}},   {SYS_RANDOM, {131000, 100}},
        {H_RANDOM_GET, {0xFFFFFFFF, 2}},
    };
    for (const auto& [no, args] : bad) {
        SCOPED_TRACE(no);
        Probe f;
        probe(f, no, args, cfg);
        EXPECT_EQ(f.r.code, -1);
        // Finding the prefix at position 0 checks how the message starts without fixing the
        // address and length, which differ from case to case.
        EXPECT_EQ(f.r.err.rfind("qelb trap: memory access out of bounds", 0), 0u) << f.r.err;
        // The last byte of memory is still 0, so a range that crosses the end is refused as a
        // whole. For example, 100 random bytes at 131000 must not fill the 72 that would fit.
        EXPECT_EQ(f.mem()[0x1FFFF], 0);
    }
    // The array at 0xFFFFFFFC failed without writing at address 0.
    Probe w;
    probe(w, SYS_ARGS_GET, {1000, 0xFFFFFFFC, 1200}, cfg);
    EXPECT_EQ(w.at(0, 4), std::string(4, '\0'));
}

TEST(QelbSyscall, ClockAndRandom) {
    const uint64_t before =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    Probe t;
    // The order matters: the host clock is read first, then SYS_TIME_NS, then the WASI call, and
    // each reading must not be below the one before it. This holds as long as the system clock is
    // not set back meanwhile.
    probe(t, SYS_TIME_NS, {});
    Probe c;
    probe(c, H_CLOCK_TIME_GET, {0, 0, 1000});
    uint64_t wasi;
    std::memcpy(&wasi, c.mem() + 1000, 8);
    EXPECT_GE(t.result, before);
    // The difference is unsigned, so the check above has to hold for this one to mean anything.
    // One minute leaves room for a slow machine.
    EXPECT_LT(t.result - before, 60ull * 1000000000ull);
    EXPECT_GE(wasi, t.result);
    EXPECT_EQ(c.result, 0u);

    // 13 bytes take two draws: the bytes past them stay, and two runs differ.
    for (uint32_t no : {uint32_t(SYS_RANDOM), uint32_t(H_RANDOM_GET)}) {
        Probe a, b, z;
        probe(a, no, {1000, 13});
        probe(b, no, {1000, 13});
        probe(z, no, {1000, 0});
        // Two runs could agree by chance, but for 13 random bytes that is one case in 2^104.
        EXPECT_NE(a.at(1000, 13), b.at(1000, 13));
        EXPECT_EQ(a.at(1013, 8), std::string(8, '\0'));
        // Length 0 must write nothing, so the zeros from the start of the run remain.
        EXPECT_EQ(z.at(1000, 8), std::string(8, '\0'));
        EXPECT_EQ(a.result, 0u);
    }
}

TEST(QelbSyscall, FailuresAndFrames) {
    for (uint32_t no : {8u, 9u, 56u, 99u, 116u, 0xFFFFFFFFu}) {
        Probe p;
        probe(p, no, {});
        EXPECT_EQ(p.r.code, -1);
        EXPECT_EQ(p.r.err, "qelb trap: unknown syscall " + std::to_string(no));
    }
    // Argument words past the frame: the call is never made.
    RunResult r = runText(
        "func 0 main params=0 rets=0 slots=4\n  syscall a=39 b=4294967295 c=2\n"
        "  ret a=4294967295\n");
    EXPECT_EQ(r.err, "qelb trap: syscall args out of frame");
    RunResult s = runText(
        "func 0 main params=0 rets=0 slots=25\n  syscall a=24 b=4294967295 c=0\n"
        "  ret a=4294967295\n");
    EXPECT_EQ(s.err, "qelb trap: syscall args out of frame");
    // A zero-word call whose first argument slot equals the frame size stops at the slot check.
    RunResult t =
        runText("func 0 main params=0 rets=0 slots=2\n  syscall a=4 b=0 c=2\n  ret a=4294967295\n");
    EXPECT_EQ(t.code, -1);
    EXPECT_FALSE(t.err.empty());
    // The exit calls end the run with their signed code.
    Probe e;
    // The code is read as a signed 32-bit number: 0xFFFFFFFE becomes -2. The next call shows that
    // bits above the low 32 are dropped, so 0x100000007 ends with 7.
    probe(e, H_PROC_EXIT, {0xFFFFFFFE});
    EXPECT_EQ(e.r.code, -2);
    Probe x;
    probe(x, SYS_EXIT, {0x100000007ull});
    EXPECT_EQ(x.r.code, 7);
}

TEST(QelbSyscall, TraceAndDebugPrints) {
    ScopedEnv trace("QEL_QELB_TRACE", "1");
    ScopedEnv debug("QEL_VM_DEBUG", "1");
    RecordingHost h;
    testing::internal::CaptureStderr();
    Probe p;
    probe(p, H_FD_WRITE, {1, 500, 2, 1000}, withHost(&h), [](uint8_t* m) {
        put(m, 300, "hello");
        // The second buffer starts on the last byte of memory, so one of its two bytes can be read
        // and the other cannot.
        const uint32_t iov[4] = {300, 3, 131071, 2};
        std::memcpy(m + 500, iov, sizeof iov);
    });
    Probe f;
    probe(f, SYS_FETCH_STATE, {5}, withHost(&h));
    // Taken after both probes, so it holds the output of the two runs, and it ends the capture
    // before the checks report anything.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[syscall 100] a0=1 a1=500 a2=2 a3=1000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[fd_write fd=1 iovs=500 n=2] iov[0]=ptr300 len3 'hel' iov[1]=ptr131071 "
                       "len2 '\0?'\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(f.result, 4u);
    // The trace's failed read is recorded like any other, so the call fails before writing.
    EXPECT_EQ(p.r.code, -1);
    // Length 1 at 131072 points to the trace, which reads single bytes. The write itself would
    // have reported the whole buffer, as FdWrite shows with length 8.
    EXPECT_EQ(p.r.err, "qelb trap: memory access out of bounds (addr=131072 len=1 size=131072)");
    EXPECT_EQ(p.r.out, "");
}

}  // namespace

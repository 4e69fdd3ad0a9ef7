// The backend among other processes: clients in processes of their own
// presenting at once through the one hardware lock, a client killed while
// it holds the hardware lock or the drawable lock, and long churns of
// pixmaps and drawables.
#include "present_fixture.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of what its allocator hands out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <fstream>
#include <functional>
#include <vector>

#include "child_process.h"
#include "process_facts.h"

namespace {

// Bytes in use on the heap, by whichever allocator this build has (the
// resident size says little under a sanitizer's quarantine or an emulator).
std::size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Mappings of shared memory (video memory, the DRM maps): a sanitizer's
// allocator maps memory of its own as it likes.
std::size_t SharedMappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("memfd:") != std::string::npos;
    return n;
}

class MultiProcessTest : public PresentTest<MultiProcessTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    struct Client {
        const char *route;  // "swap" or "generic"
        int x, y, width, height;
        std::uint32_t colour;
    };
    // A client process presenting `frames` frames, the last of its colour.
    void Start(Child &child, const Client &c, int frames, bool hold = false) {
        char colour[16];
        std::snprintf(colour, sizeof colour, "%06x", c.colour & 0xffffffu);
        std::vector<std::string> args = {ORB_PRESENT_CLIENT, c.route, std::to_string(c.x), std::to_string(c.y),
                                         std::to_string(c.width), std::to_string(c.height), colour,
                                         std::to_string(frames)};
        if (hold) args.push_back("hold");
        Spawn(child, args,
              {"DISPLAY=" + server->DisplayName(), emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()}, false,
              ORB_TEST_EMULATOR);
        ASSERT_GT(child.pid, 0);
    }
    bool Shows(const Client &c) {
        for (auto [x, y] : {std::pair{0, 0}, {c.width - 1, c.height - 1}, {c.width / 2, c.height / 3}})
            if ((ScreenPixel(c.x + x, c.y + y) & 0xffffff) != (c.colour & 0xffffff)) return false;
        return true;
    }
    bool LockFree() const { return !(HardwareLockWord(display) & 0x80000000u); }
};

TEST_F(MultiProcessTest, ClientsInOtherProcessesPresentAtOnceThroughTheOneLock) {
    const Client clients[] = {
        {"swap", 10, 10, 90, 60, 0xff2040e0},
        {"swap", 120, 20, 80, 100, 0xffe04020},
        {"generic", 30, 140, 120, 70, 0xff20c060},
        {"generic", 200, 150, 100, 80, 0xffc0c020},
    };
    for (bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "composited" : "legacy");
        server->SetComposited(composited);
        Child children[std::size(clients)];
        for (std::size_t i = 0; i < std::size(clients); ++i) Start(children[i], clients[i], 40);
        for (Child &child : children) ASSERT_EQ(child.ReadLine(), "presented");
        XSync(dpy, False);
        for (const Client &c : clients) EXPECT_TRUE(Shows(c)) << c.route << " at " << c.x << "," << c.y;
        EXPECT_TRUE(LockFree()) << std::hex << HardwareLockWord(display);
        for (Child &child : children) {
            child.WriteLine("quit");
            const int status = child.Wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

// The kernel gives the lock of a client that died holding it back: the
// others' next lock returns and their frames land.
TEST_F(MultiProcessTest, AClientKilledHoldingTheLockStopsNobody) {
    const Client holder{"generic", 150, 100, 80, 60, 0xff904010};
    Child child;
    Start(child, holder, 3, true);
    ASSERT_EQ(child.ReadLine(), "holding");
    ASSERT_FALSE(LockFree()) << "the client's pending generic swap holds the lock";
    kill(child.pid, SIGKILL);
    child.Wait();

    __DRIdrawablePriv *d = Bound(10, 10, 100, 60);
    Frame f = MakeFrame(100, 60);
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
    XSync(dpy, False);
    for (auto [x, y] : {std::pair{0, 0}, {99, 59}}) EXPECT_EQ(ScreenPixel(10 + x, 10 + y) & 0xffffff, Pattern(x, y) & 0xffffff);
    EXPECT_TRUE(LockFree());
}

// Nothing gives back the drawable lock of a client that died holding it (as
// it refreshed its drawable): the next refresh of another client takes it
// over, so a client binding its first window and a running client whose
// window changed both present.
TEST_F(MultiProcessTest, AClientKilledHoldingTheDrawableLockStopsNobody) {
    __DRIdrawablePriv *running = Bound(10, 10, 100, 60);
    Frame f = MakeFrame(100, 60);
    ASSERT_EQ(Swap(running, f), kwvSTATUS_OK);
    const drm_hw_lock_t *lock = &display->pSAREA->drawable_lock;
    struct Case {
        const char *what;
        int x, y;
        std::function<__DRIdrawablePriv *()> refresh;  // the survivor's step that needs the lock
    } cases[] = {
        {"a client binding its first window", 150, 100,
         [&] {
             Window w = MappedWindow(150, 100, 100, 60);
             Context(2);
             __DRIdrawablePriv *d = Drawable(w);
             EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, Key(2), nullptr), kwvSTATUS_OK);
             return d;
         }},
        {"a running client whose window changed", 10, 10,
         [&] {
             server->BumpStamp(running->drawable);
             EXPECT_EQ(Swap(running, f), kwvSTATUS_OK);
             return running;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int held[2];
        ASSERT_EQ(pipe(held), 0);
        Child child;
        child.pid = fork();
        if (child.pid == 0) {  // one thread only: qemu-arm could not start another here
            LockDrawable(running);
            if (write(held[1], "h", 1) == 1) pause();
            _exit(1);
        }
        close(held[1]);
        child.out = held[0];
        ASSERT_GT(child.pid, 0);
        char h = 0;
        ASSERT_EQ(read(child.out, &h, 1), 1);
        const kwtUINT word = __atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST);
        EXPECT_NE(word, 0u);
        EXPECT_NE(word, DrawableLockId()) << "held with the child's id, not this process's";
        kill(child.pid, SIGKILL);
        child.Wait();

        __DRIdrawablePriv *d = c.refresh();
        ASSERT_TRUE(d);
        for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
        XSync(dpy, False);
        for (auto [x, y] : {std::pair{0, 0}, {99, 59}})
            EXPECT_EQ(ScreenPixel(c.x + x, c.y + y) & 0xffffff, Pattern(x, y) & 0xffffff);
        EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), 0u) << "given back";
        EXPECT_TRUE(LockFree());
    }
}

// Long lives of many short-lived objects leave no descriptor and no memory
// behind, in this process or the X server's driver.
#if defined(__arm__)
constexpr int kChurnCycles = 1000;  // under the cross build's emulator
#else
constexpr int kChurnCycles = 10000;
#endif

class ChurnTest : public MultiProcessTest {
protected:
    void Churn(const std::function<void()> &cycle) {
        // Settle the allocators, and fill the server's log of recent
        // requests, which then stays at its size.
        for (int i = 0; i < 50 || (server->Requests().size() < emux::XServer::kRequestsKept && i < 20000); ++i)
            cycle();
        XSync(dpy, False);
        const std::size_t descriptors = OpenDescriptors(), heap = HeapBytes(), mappings = SharedMappings();
        for (int i = 0; i < kChurnCycles && !HasFatalFailure(); ++i) cycle();
        XSync(dpy, False);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(SharedMappings(), mappings);
        EXPECT_LT(HeapBytes(), heap + 64 * 1024) << "bytes on the heap, " << heap << " before";
    }
};

TEST_F(ChurnTest, PixmapsCreatedMappedUnmappedAndFreedLeaveNothingBehind) {
    Churn([&] {
        HALNativePixmapType p = 0;
        ASSERT_EQ(kwoOS_CreatePixmap(dpy, 32, 16, 0, &p), kwvSTATUS_OK);
        kwtINT stride = 0;
        kwtPOINTER bits = nullptr;
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, p, nullptr, nullptr, nullptr, &stride, &bits), kwvSTATUS_OK);
        ASSERT_TRUE(bits);
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, p, nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    });
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(server->LivePixmaps(), 0u);
}

TEST_F(ChurnTest, DrawablesRegisteredBoundPresentedAndDestroyedLeaveNothingBehind) {
    Window w = MappedWindow(20, 20, 64, 48);
    Context(1);
    Frame f = MakeFrame(64, 48);
    Churn([&] {
        ASSERT_EQ(kwoOS_CreateDrawable(display, w), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
        ASSERT_EQ(Swap(_FindDrawable(display, w), f), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    });
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(server->LivePixmaps(), 0u) << "the back buffers";
    EXPECT_TRUE(server->Drawables().empty());
}

}  // namespace

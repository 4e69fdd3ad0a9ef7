// Registering, binding and removing contexts and drawables.
#include "dri_session.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using emux::Extension;

// Drives the backend's context and drawable calls against an emulated X server and kernel device,
// and checks both ends of each step: the records hanging off the display, and what the server, the
// lock words and the emulated handles hold afterwards. One fixture covers registering and
// removing, the other binding; both run on a 320x240 screen. Where requests are counted, the
// server's log is cleared after the setup, so that the counts belong to the call under test. State
// that a destruction should have changed on the server is read after an XSync, because Xlib may
// still be buffering the requests.
class RegistrationTest : public DriSessionTest<RegistrationTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

TEST_F(RegistrationTest, RefusedServerRequestsRegisterNothing) {
    // With request 5 answered by an error, creating the context must fail and leave neither a
    // record on the display nor a context on the server.
    server->Script(Extension::Dri, 5, {emux::ScriptedAnswer::Kind::Error, {}, BadValue});
    EXPECT_EQ(kwoOS_CreateContext(display, Key(1)), kwvSTATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(display->contextStack, nullptr);
    EXPECT_TRUE(server->Contexts().empty());

    Window w = MappedWindow(0, 0, 50, 50);
    // Counted after the window is mapped and before the refused call, so that a difference later
    // can only come from back buffers which the failed creation did not give back.
    std::size_t pixmaps = server->LivePixmaps(), gcs = server->LiveGCs();
    server->Script(Extension::Dri, 7, {emux::ScriptedAnswer::Kind::Error, {}, BadValue});
    EXPECT_EQ(kwoOS_CreateDrawable(display, w), kwvSTATUS_OUT_OF_RESOURCES);
    // The requests that free the pixmaps and graphics contexts may still be in Xlib's buffer; the
    // counts below mean something only once the server has worked through them.
    XSync(dpy, False);
    EXPECT_EQ(display->drawableStack, nullptr);
    EXPECT_TRUE(server->Drawables().empty());
    EXPECT_EQ(server->LivePixmaps(), pixmaps);
    EXPECT_EQ(server->LiveGCs(), gcs);
    // A null display has a status of its own, apart from the one for a refusing server.
    EXPECT_EQ(kwoOS_CreateContext(nullptr, Key(1)), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_CreateDrawable(nullptr, w), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(RegistrationTest, AnIncompleteConnectionGetsNoContextAndNoBinding) {
    drm_sarea_t *area = display->pSAREA;
    display->pSAREA = nullptr;  // as when the shared area could not be mapped
    server->ClearRequests();
    EXPECT_EQ(kwoOS_CreateContext(display, Key(1)), kwvSTATUS_NOT_SUPPORTED);
    // Neither window 1 nor the key is registered, which alone would answer OUT_OF_RESOURCES.
    // NOT_SUPPORTED therefore shows that the connection is judged before the lookups.
    EXPECT_EQ(kwoOS_MakeCurrent(display, 1, 1, Key(1), nullptr), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_TRUE(server->Requests().empty()) << "nothing sent";
    // The area was only hidden, not unmapped; the display gets it back before anything else uses
    // the connection.
    display->pSAREA = area;
}

TEST_F(RegistrationTest, ContextRecordsTheServersHandlesAndTheLockWord) {
    __DRIcontextPriv *c = Context(7);
    ASSERT_TRUE(c);
    auto contexts = server->Contexts();
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(c->contextID, contexts[0].id);
    EXPECT_EQ(contexts[0].configId, 0u);
    EXPECT_EQ(c->hHWContext, contexts[0].hwContext);
    // The context points at the lock inside the shared area rather than at a copy, since the
    // server and the other clients take the same word.
    EXPECT_EQ(c->hwLock, &display->pSAREA->lock);
    EXPECT_EQ(c->fd, display->drmFd);
    EXPECT_FALSE(c->initialized || c->lockCnt || c->drawablePriv);

    // Destruction takes the lock once (the first time through the kernel).
    std::uint64_t kernelLocks = emudrm::Calls().getLock;
    ASSERT_EQ(kwoOS_DestroyContext(display, Key(7)), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(emudrm::Calls().getLock - kernelLocks, 1u);
    // The word keeps the last holder's handle with the held bit 0x80000000 clear, so this equality
    // shows both who had the lock and that it is free. The handle comes from the copy of the
    // server's list made before the destruction, as the list itself is empty by now.
    EXPECT_EQ(HardwareLockWord(display), contexts[0].hwContext) << "given back";
    EXPECT_TRUE(server->Contexts().empty());
}

// The kernel's lock waits until it grants the lock, and the backend relies
// on that: however many contexts live, each one's first lock, taken while
// the X server holds the lock, waits for the server and then holds it.
TEST_F(RegistrationTest, EveryContextGetsTheLockAfterTheServerHoweverManyLive) {
    constexpr int kLive = 100;  // more than any first table of the device's
    // The first round uses the keys 1000 to 1099 and the second 2000 to 2099, so the second makes
    // new contexts after all of the first round's are destroyed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "re-created" : "first made");
        std::vector<__DRIcontextPriv *> contexts;
        for (int i = 0; i < kLive; ++i) {
            __DRIcontextPriv *c = Context(std::uintptr_t(1000 * (round + 1) + i));
            ASSERT_TRUE(c);
            contexts.push_back(c);
            // The server's context takes the lock first, so the new context cannot get it at once
            // and has to wait in the kernel.
            emudrm::TakeLock(emux::XServer::kServerContext);
            // Written by the client thread and read by this one, hence atomic; 0 means that the
            // client has not got past its lock yet.
            std::atomic<kwtUINT> held{0};
            // The lock call blocks until the server lets go, so it needs a thread of its own while
            // this one does the releasing.
            std::thread client([&] {
                _driLock(c);
                held = HardwareLockWord(display);
                _driUnlock(c);
            });
            // Polls for at most 10000 steps of a millisecond, about ten seconds, so that a client
            // which never starts to wait fails the assertion below instead of spinning here
            // forever.
            for (int wait = 0; wait < 10000 && emudrm::LockWaiters() == 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(emudrm::LockWaiters(), 1u) << "context " << i << " waits";
            EXPECT_EQ(held.load(), 0u);
            emudrm::ReleaseLock(emux::XServer::kServerContext);
            // The thread refers to this iteration's locals, so it must end before they go out of
            // scope; after the join its value of the lock word is final too.
            client.join();
            // Bit 0x40000000 is DRM's mark for a contended lock and may or may not be left set
            // after the wait, so it is masked out. The rest must be this context's handle with the
            // held bit.
            ASSERT_EQ(held.load() & ~0x40000000u, c->hHWContext | 0x80000000u) << "context " << i << " held it";
        }
        for (int i = 0; i < kLive; ++i) ASSERT_EQ(kwoOS_DestroyContext(display, contexts[i]->eglContext), kwvSTATUS_OK);
        XSync(dpy, False);
        EXPECT_TRUE(server->Contexts().empty());
    }
}

TEST_F(RegistrationTest, RemovingHeadMiddleAndLastKeepsTheOthers) {
    Window windows[3];
    for (int i = 0; i < 3; ++i) {
        Context(i + 1);
        windows[i] = MappedWindow(10 * i, 0, 40, 40);
        Drawable(windows[i]);
    }
    // Lists read 3, 2, 1: remove the middle, then the head, then the last.
    for (int i : {1, 2, 0}) {
        ASSERT_EQ(kwoOS_DestroyContext(display, Key(i + 1)), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DestroyDrawable(display, windows[i]), kwvSTATUS_OK);
        EXPECT_EQ(_FindContext(display, Key(i + 1)), nullptr);
        EXPECT_EQ(_FindDrawable(display, windows[i]), nullptr);
        for (int j = 0; j < 3; ++j) {
            // The removal order is 1, 2, 0: after i = 1 only record 1 is gone, after i = 2 records
            // 1 and 2, and after i = 0 all three. Checking every j also catches an unlinking that
            // loses a neighbour.
            bool gone = j == i || (i == 2 && j == 1) || (i == 0);
            EXPECT_EQ(_FindContext(display, Key(j + 1)) == nullptr, gone) << i << " " << j;
            EXPECT_EQ(_FindDrawable(display, windows[j]) == nullptr, gone) << i << " " << j;
        }
    }
    XSync(dpy, False);
    EXPECT_TRUE(server->Contexts().empty());
    EXPECT_TRUE(server->Drawables().empty());
    EXPECT_EQ(kwoOS_DestroyDrawable(display, windows[0]), kwvSTATUS_OK) << "unknown: nothing to do";
}

TEST_F(RegistrationTest, ASecondRecordForAWindowShadowsTheFirst) {
    Window w = MappedWindow(0, 0, 40, 40);
    // Declarators are initialised from left to right, so first is surely registered before second.
    __DRIdrawablePriv *first = Drawable(w), *second = Drawable(w);
    EXPECT_NE(first, second);
    EXPECT_EQ(_FindDrawable(display, w), second);
    // Destroying by window removes just the record that the lookup finds, the newer one, and the
    // older one becomes visible again.
    ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    EXPECT_EQ(_FindDrawable(display, w), first);
}

TEST_F(RegistrationTest, DestroyingClearsEveryReferenceToTheRecord) {
    Window w = MappedWindow(0, 0, 320, 240);  // the screen's size: a render target
    __DRIcontextPriv *c = Context(1);
    __DRIdrawablePriv *d = Drawable(w);
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    ASSERT_TRUE(display->renderTarget);
    // Key 99 was never registered: the call still answers OK, and it drops the render target all
    // the same.
    ASSERT_EQ(kwoOS_DestroyContext(display, Key(99)), kwvSTATUS_OK);
    EXPECT_EQ(display->renderTarget, nullptr) << "any context's destruction drops the render target";
    EXPECT_EQ(orbemu::LiveWrappers(), 2u) << "only the back buffers' wrappers remain";

    ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    // The context outlives its drawable here, so its link must be cleared or its next lock would
    // follow a pointer to a freed record.
    EXPECT_EQ(c->drawablePriv, nullptr);
    EXPECT_EQ(display->activeDrawable, nullptr);
    (void)d;
    // Now the other way round: the surviving context is bound to a new window and destroyed first,
    // and the drawable must lose its link.
    Window w2 = MappedWindow(0, 0, 40, 40);
    __DRIdrawablePriv *d2 = Drawable(w2);
    ASSERT_EQ(kwoOS_MakeCurrent(display, w2, w2, Key(1), nullptr), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_DestroyContext(display, Key(1)), kwvSTATUS_OK);
    EXPECT_EQ(d2->contextPriv, nullptr);
    EXPECT_EQ(display->activeContext, nullptr);
}

TEST_F(RegistrationTest, ADrawableWithoutBackBuffersIsRegisteredAndReleasesWhatItHas) {
    Window w = MappedWindow(0, 0, 40, 40);
    std::size_t pixmaps = server->LivePixmaps(), gcs = server->LiveGCs();
    orbemu::FailNext(orbemu::Op::Import, kwvSTATUS_OUT_OF_RESOURCES);  // slot 0: no node
    orbemu::FailNext(orbemu::Op::Lock, kwvSTATUS_OUT_OF_RESOURCES, 1);  // slot 1: orphaned
    __DRIdrawablePriv *d = Drawable(w);
    ASSERT_TRUE(d);
    // The bitwise or is zero only if both slots are without a pixmap.
    EXPECT_EQ(d->resolvePixmap[0] | d->resolvePixmap[1], 0u);
    EXPECT_EQ(d->backPixmapNode[0], 0u);
    // Slot 1 got its node before the lock failed. The record keeps the handle, so that destroying
    // the drawable can give it back, which the count of live handles confirms below.
    EXPECT_NE(d->backPixmapNode[1], 0u);
    ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(server->LivePixmaps(), pixmaps);
    EXPECT_EQ(server->LiveGCs(), gcs);
    EXPECT_TRUE(server->Drawables().empty());
}

// Binding has a fixture of its own with the same screen: a 320x240 window fills it and can get a
// render target, a smaller one cannot.
class MakeCurrentTest : public DriSessionTest<MakeCurrentTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

TEST_F(MakeCurrentTest, FirstBindRefreshesAndPointsTheStampIntoTheTable) {
    Window w = MappedWindow(10, 20, 100, 50);
    __DRIcontextPriv *c = Context(1);
    __DRIdrawablePriv *d = Drawable(w);
    server->ClearRequests();
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    EXPECT_EQ(c->drawablePriv, d);
    EXPECT_EQ(d->contextPriv, c);
    EXPECT_EQ(display->activeContext, c);
    EXPECT_EQ(display->activeDrawable, d);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableInfo), 1u);
    ASSERT_EQ(server->Drawables().size(), 1u);
    EXPECT_EQ(d->index, server->Drawables()[0].tableIndex);
    EXPECT_EQ(d->pStamp, &display->pSAREA->drawableTable[d->index].stamp);
    // Equal stamps are what makes a drawable current; the second bind below finds them equal and
    // sends nothing.
    EXPECT_EQ(d->lastStamp, *d->pStamp);
    EXPECT_EQ(d->x, 10);
    EXPECT_EQ(d->w, 100);
    ASSERT_EQ(d->numClipRects, 1);
    EXPECT_EQ(d->pClipRects[0].x1, 10);
    // The clip's lower edge is exclusive: the window's y of 20 plus its height of 50.
    EXPECT_EQ(d->pClipRects[0].y2, 70);
    EXPECT_NE(d->backNode, 0u) << "a composited window's video memory";
    EXPECT_EQ(display->renderTarget, nullptr) << "smaller than the screen";
    EXPECT_FALSE(d->fullScreenMode);

    server->ClearRequests();
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    EXPECT_TRUE(server->Requests().empty()) << "a current drawable costs no request";
}

TEST_F(MakeCurrentTest, AChangedStampIsRefreshedOnceUnderTheDrawableLock) {
    Window w = MappedWindow(10, 20, 100, 50);
    Context(1);
    __DRIdrawablePriv *d = Drawable(w);
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    server->BumpStamp(w);
    server->ClearRequests();

    // Another party holds the drawable lock: the bind waits for it.
    drm_hw_lock_t *lock = &display->pSAREA->drawable_lock;
    // Any nonzero word will do as a foreign holder, since 0 is the free state; the bind must not
    // get past it.
    __atomic_store_n(&lock->lock, 2u, __ATOMIC_SEQ_CST);
    std::atomic<bool> done{false};
    std::thread bind([&] {
        EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
        done = true;
    });
    // Yielding gives the bind many chances to run ahead wrongly. The loop ends early if it does,
    // and the checks below then fail.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(server->Requests().empty()) << "nothing is asked before the lock is taken";
    __atomic_store_n(&lock->lock, 0u, __ATOMIC_SEQ_CST);
    bind.join();
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableInfo), 1u);
    EXPECT_EQ(d->lastStamp, *d->pStamp);
    EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), 0u) << "given back";
}

// A server that names a framebuffer too small for the screen at its stride:
// a render target over it would let the GPU write past the mapping.
TEST_F(MakeCurrentTest, AFramebufferTooSmallForTheScreenGetsNoRenderTarget) {
    emux::DriScreen screen = server->Screen(0);
    // One row short: the screen has 240 rows, and the size covers only 239 of them at this stride.
    screen.framebufferSize = screen.framebufferStride * 239;
    server->SetScreen(0, screen);
    // The fixture's display was connected before the change, so a second connection is opened to
    // meet the smaller framebuffer.
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    kwtPOINTER local = nullptr;
    ASSERT_EQ(kwoOS_InitLocalDisplayInfo(other, &local), kwvSTATUS_OK);
    // Without this check, a missing render target could also be the result of a connection that
    // failed.
    ASSERT_TRUE(DRIConnectionComplete(DisplayOf(local)));
    Window w = MappedWindow(0, 0, 320, 240);
    ASSERT_EQ(kwoOS_CreateContext(local, Key(1)), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_CreateDrawable(local, w), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_MakeCurrent(local, w, w, Key(1), nullptr), kwvSTATUS_OK);
    // The bind itself succeeds; just the direct way to the screen is withheld.
    EXPECT_EQ(DisplayOf(local)->renderTarget, nullptr);
    // Taken down in reverse: the drawable and context need the local display info, and that needs
    // the X connection, which closes last.
    kwoOS_DestroyDrawable(local, w);
    kwoOS_DestroyContext(local, Key(1));
    kwoOS_DeinitLocalDisplayInfo(other, &local);
    XCloseDisplay(other);
}

TEST_F(MakeCurrentTest, AScreenSizedWindowGetsARenderTargetOverTheFramebuffer) {
    Window w = MappedWindow(0, 0, 320, 240);
    Context(1);
    __DRIdrawablePriv *d = Drawable(w);
    kwtUINT32 base = orbemu::GetSettings().baseAddress;
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    EXPECT_TRUE(d->fullScreenMode);
    ASSERT_TRUE(display->renderTarget);
    auto s = orbemu::Describe(display->renderTarget);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, kwvSURF_BITMAP);
    EXPECT_EQ(s->format, display->format);
    EXPECT_EQ(s->stride, kwtUINT(display->stride));
    EXPECT_EQ(s->cpu, display->linearAddr);
    // The GPU sees memory relative to its base address, so the surface carries the physical
    // address less the base.
    EXPECT_EQ(s->gpu, kwtUINT32(display->physicalAddr) - base);
    EXPECT_EQ(s->width, 320u);
    EXPECT_EQ(s->height, 240u);

    // The GPU reaches the screen through it.
    kwoSURF frame = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 320, 240);
    orbemu::FillSurface(frame, 0xff10e020);
    ASSERT_EQ(kwoSURF_Resolve(frame, display->renderTarget), kwvSTATUS_OK);
    ASSERT_EQ(kwoHAL_Commit(nullptr, kwvFALSE), kwvSTATUS_OK);
    // The bottom right pixel is the last one of the framebuffer, so a wrong stride or height would
    // show here first.
    XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), 319, 239, 1, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    // The top byte is masked off, because a 24-bit screen does not promise to keep the alpha.
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, 0x10e020u);
    XDestroyImage(image);

    // Every bind drops the render target before deciding again.
    kwoSURF first = display->renderTarget;
    ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
    // The new surface may be given the old one's address, so a handle that is still known is
    // accepted if it is the current target. The wrapper count below settles that the old one was
    // released.
    EXPECT_FALSE(orbemu::Describe(first) && first != display->renderTarget);
    EXPECT_EQ(orbemu::LiveWrappers(), 3u) << "two back buffers and one render target";
}

TEST_F(MakeCurrentTest, TheFramebuffersGpuAddressDecidesFullScreenMode) {
    // In each row, base is what is subtracted from the framebuffer's physical address, except on
    // VG hardware, where the address is used as it is. A base of 0 leaves the address reaching bit
    // 31, and the window then gets neither full-screen mode nor a target.
    struct Case {
        const char *what;
        kweHARDWARE_TYPE hardware;
        kwtUINT32 base;
        bool noPhysical;
        bool fullScreen;
        bool target;
    } cases[] = {
        {"below the base", kwvHARDWARE_3D, 0x10000000u, false, true, true},
        {"reaching 0x80000000", kwvHARDWARE_3D, 0x00000000u, false, false, false},
        {"VG: the physical address", kwvHARDWARE_VG, 0x10000000u, false, true, true},
        {"no physical address", kwvHARDWARE_3D, 0x10000000u, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = orbemu::GetSettings();
        settings.hardwareType = c.hardware;
        settings.baseAddress = c.base;
        orbemu::SetSettings(settings);
        // Saved because a case may zero it; it is put back before the drawable and context are
        // destroyed, so each case starts from the real address.
        kwtSIZE_T physical = display->physicalAddr;
        if (c.noPhysical) display->physicalAddr = 0;
        Window w = MappedWindow(0, 0, 320, 240);
        Context(1);
        __DRIdrawablePriv *d = Drawable(w);
        ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
        EXPECT_EQ(bool(d->fullScreenMode), c.fullScreen);
        EXPECT_EQ(display->renderTarget != nullptr, c.target);
        if (c.target && c.hardware == kwvHARDWARE_VG) {
            EXPECT_EQ(orbemu::Describe(display->renderTarget)->gpu, kwtUINT32(physical));
        }
        display->physicalAddr = physical;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        // Default settings again, so that one case's hardware type and base do not leak into what
        // follows.
        orbemu::SetSettings(orbemu::Settings{});
    }
}

// The whole range has to stay below 0x80000000, not only its start: 0x8FFFF000 less the base is
// 0x7FFFF000, where 0x1000 bytes just fit and one more does not. 0x90000000 lands on 0x80000000
// itself, and 0x0F000000 wraps to 0xFF000000; both are refused.
TEST(PhysToGpuAddr, SubtractsTheBaseAndKeepsTheFramebufferBelowBit31) {
    orbemu::Reset();  // base 0x10000000, not VG
    struct Case {
        kwtSIZE_T physical;
        kwtINT size;
        kwtUINT32 gpu;
    } cases[] = {
        {0x80000000u, 0x1000, 0x70000000u},
        {0x8FFFF000u, 0x1000, 0x7FFFF000u},             // last byte at 0x7FFFFFFF
        {0x8FFFF000u, 0x1001, kwvINVALID_GPU_ADDRESS},  // last byte at 0x80000000
        {0x90000000u, 0x1000, kwvINVALID_GPU_ADDRESS},
        {0x0F000000u, 0x1000, kwvINVALID_GPU_ADDRESS},  // below the base: wraps
    };
    for (const auto &c : cases) EXPECT_EQ(_PhysToGpuAddr(c.physical, c.size), c.gpu) << std::hex << c.physical;
}

TEST_F(MakeCurrentTest, UnregisteredContextOrWindowIsRefusedWithTheLookupsKept) {
    Window w = MappedWindow(0, 0, 40, 40);
    Context(1);
    __DRIdrawablePriv *d = Drawable(w);
    EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, Key(2), nullptr), kwvSTATUS_OUT_OF_RESOURCES);
    // The active pointers take the results of the lookups even when the bind is refused, so the
    // one that was not found becomes null and the other names its record. The links between
    // context and drawable stay untouched.
    EXPECT_EQ(display->activeContext, nullptr);
    EXPECT_EQ(display->activeDrawable, d);
    EXPECT_EQ(d->contextPriv, nullptr) << "no link changed";
    // Only the first window is unknown here, and the active drawable still ends up null: the
    // second one does not stand in for it.
    EXPECT_EQ(kwoOS_MakeCurrent(display, w + 1000, w, Key(1), nullptr), kwvSTATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(display->activeContext, _FindContext(display, Key(1)));
    EXPECT_EQ(display->activeDrawable, nullptr);
    EXPECT_EQ(kwoOS_MakeCurrent(nullptr, w, w, Key(1), nullptr), kwvSTATUS_INVALID_ARGUMENT);
}

}  // namespace

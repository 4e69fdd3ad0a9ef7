// Keeping a bound drawable in step with the X server through the stamps of
// the shared area.
#include "dri_session.h"

namespace {

using emux::Extension;

class RefreshTest : public DriSessionTest<RefreshTest> {
public:
    static emux::Config Platform() { return Screens({{640, 480, 24}}); }

protected:
    // A context bound to a mapped window, locked once so that the next lock
    // can take the fast path.
    void Bind(int x, int y, int width, int height) {
        window = MappedWindow(x, y, width, height);
        context = Context(1);
        drawable = Drawable(window);
        ASSERT_EQ(kwoOS_MakeCurrent(display, window, window, Key(1), nullptr), kwvSTATUS_OK);
        _driLockAndRefresh(context);
        _driUnlock(context);
        server->ClearRequests();
    }
    // Another party takes and gives back the hardware lock: this context's
    // next lock cannot take the fast path.
    static void ForeignLock() {
        emudrm::TakeLock(emux::XServer::kServerContext);
        emudrm::ReleaseLock(emux::XServer::kServerContext);
    }
    std::pair<unsigned, unsigned> SlotSize(int slot) {
        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        XGetGeometry(dpy, drawable->resolvePixmap[slot], &root, &x, &y, &w, &h, &border, &depth);
        return {w, h};
    }

    Window window = 0;
    __DRIcontextPriv *context = nullptr;
    __DRIdrawablePriv *drawable = nullptr;
};

TEST_F(RefreshTest, FastPathMakesNoRequestSlowPathOneCoverageQuery) {
    Bind(0, 0, 100, 100);
    _driLockAndRefresh(context);
    EXPECT_EQ(HardwareLockWord(display), context->hHWContext | 0x80000000u);
    _driUnlock(context);
    EXPECT_TRUE(server->Requests().empty());

    ForeignLock();
    server->SetFullScreenCovered(window, true);
    _driLockAndRefresh(context);
    EXPECT_EQ(HardwareLockWord(display) & ~0x40000000u, context->hHWContext | 0x80000000u);
    _driUnlock(context);
    EXPECT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(Sent(Extension::Zelext, kFullScreenInfo), 1u);
    EXPECT_NE(drawable->fullscreenCovered, 0);
}

// A coverage query the server does not answer never lets a frame onto the
// screen: the window counts as covered until an answer says otherwise.
TEST_F(RefreshTest, ACoverageQueryWithoutAnAnswerCountsAsCovered) {
    Bind(0, 0, 640, 480);  // the screen's size
    ASSERT_TRUE(GoesOnScreen(drawable));
    emux::ScriptedAnswer error;
    error.kind = emux::ScriptedAnswer::Kind::Error;
    error.errorCode = BadValue;
    server->Script(Extension::Zelext, kFullScreenInfo, error);
    ForeignLock();
    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(XErrorLog::count, 1);
    EXPECT_NE(drawable->fullscreenCovered, 0);
    EXPECT_FALSE(GoesOnScreen(drawable));

    ForeignLock();
    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(drawable->fullscreenCovered, 0);
    EXPECT_TRUE(GoesOnScreen(drawable));
}

// On a board the server changes a window and its stamp in one step: a
// change another client has synced with is in the stamp at this context's
// next lock, even when this context held the lock while it happened.
TEST_F(RefreshTest, AChangeAnotherClientSyncedWithIsInTheStampAtTheNextLock) {
    Bind(0, 0, 100, 100);
    kwtUINT stamp = *drawable->pStamp;
    _driLock(context);
    XMoveWindow(Observer(), window, 30, 20);
    XSync(Observer(), False);
    _driUnlock(context);
    _driLock(context);
    EXPECT_NE(*drawable->pStamp, stamp);
    _driUnlock(context);
    EXPECT_EQ(HardwareLockWord(display) & 0x80000000u, 0u);
}

TEST_F(RefreshTest, AResizeFromOutsideRefreshesRebuildsAndMarksTheDrawable) {
    Bind(0, 0, 640, 480);  // the screen's size
    kwtUINT stamp = *drawable->pStamp;
    ResizeFromOutside(window, 800, 600);
    XSync(dpy, False);
    EXPECT_NE(*drawable->pStamp, stamp) << "the server moved the stamp";
    drawable->fullScreenMode = kwvFALSE;

    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_EQ(drawable->w, 800);
    EXPECT_EQ(drawable->h, 600);
    EXPECT_TRUE(drawable->drawableResize);
    EXPECT_FALSE(drawable->fullScreenMode) << "judged by the size after the refresh";
    EXPECT_EQ(SlotSize(0), std::make_pair(800u, 600u));
    EXPECT_EQ(SlotSize(1), std::make_pair(800u, 600u));

    // A stamp change without a size change marks no resize; full-screen
    // mode still follows the window (larger than the screen: not).
    drawable->drawableResize = kwvFALSE;
    drawable->fullScreenMode = kwvFALSE;
    server->BumpStamp(window);
    server->ClearRequests();
    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_FALSE(drawable->drawableResize);
    EXPECT_FALSE(drawable->fullScreenMode);
}

TEST_F(RefreshTest, TheWindowsNodeFollowsItsName) {
    Bind(0, 0, 100, 100);
    kwtUINT first = drawable->backNode;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(orbemu::Node(first)->refs, 1);

    server->SetComposited(false);  // the window loses its video memory
    server->BumpStamp(window);
    std::uint64_t imports = orbemu::Calls(orbemu::Op::Import);
    ASSERT_EQ(kwoOS_MakeCurrent(display, window, window, Key(1), nullptr), kwvSTATUS_OK);
    EXPECT_EQ(drawable->backNode, 0u);
    EXPECT_EQ(orbemu::Calls(orbemu::Op::Import), imports) << "no name, no import";
    EXPECT_FALSE(orbemu::Node(first)) << "the old handle was given back";

    server->SetComposited(true);
    server->BumpStamp(window);
    ASSERT_EQ(kwoOS_MakeCurrent(display, window, window, Key(1), nullptr), kwvSTATUS_OK);
    ASSERT_NE(drawable->backNode, 0u);
    EXPECT_EQ(orbemu::Node(drawable->backNode)->refs, 1);
    EXPECT_EQ(orbemu::Node(drawable->backNode)->name, drawable->nodeName);
}

TEST_F(RefreshTest, AWindowGoneFromTheServerStaysCurrentWithoutClips) {
    Bind(0, 0, 100, 100);
    XDestroyWindow(dpy, window);
    XSync(dpy, False);
    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(drawable->numClipRects, 0);
    EXPECT_EQ(drawable->numBackClipRects, 0);
    EXPECT_EQ(drawable->pClipRects, nullptr);
    EXPECT_EQ(drawable->pStamp, &drawable->lastStamp);
    EXPECT_GT(XErrorLog::count, 0) << "the server's errors reached the application's handler";

    server->ClearRequests();
    ForeignLock();
    _driLockAndRefresh(context);
    _driUnlock(context);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 0u) << "current from now on";
    kwoOS_DestroyDrawable(display, window);
}

TEST_F(RefreshTest, UpdateLockQueriesUntilTheStampHoldsStill) {
    Window w = MappedWindow(0, 0, 100, 100);
    __DRIcontextPriv *c = Context(2);
    __DRIdrawablePriv *d = Drawable(w);
    c->drawablePriv = d, d->contextPriv = c;  // bound, never refreshed: no stamp
    server->ClearRequests();
    _driUpdateLock(c);
    EXPECT_EQ(HardwareLockWord(display), c->hHWContext | 0x80000000u) << "returns holding the lock";
    _driUnlock(c);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableInfo), 1u);
    EXPECT_EQ(d->pStamp, &display->pSAREA->drawableTable[d->index].stamp);
    ASSERT_NE(d->backNode, 0u);

    // The stamp moves while the zelext query is out: both queries again.
    server->ClearRequests();
    server->BumpStampDuring(Extension::Zelext, kDrawableInfo, w);
    _driUpdateLock(c);
    _driUnlock(c);
    EXPECT_EQ(Sent(Extension::Dri, kGetDrawableInfo), 1u);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableInfo), 2u);

    // However often it runs, the node holds one reference.
    for (int i = 0; i < 5; ++i) {
        _driUpdateLock(c);
        _driUnlock(c);
    }
    EXPECT_EQ(orbemu::Node(d->backNode)->refs, 1);
}

TEST_F(RefreshTest, UpdateLockWithoutABoundDrawableJustLocks) {
    __DRIcontextPriv *c = Context(3);
    server->ClearRequests();
    _driUpdateLock(c);
    EXPECT_EQ(HardwareLockWord(display), c->hHWContext | 0x80000000u);
    _driUnlock(c);
    EXPECT_TRUE(server->Requests().empty());
}

// Create, bind, resize, refresh and destroy, again and again: everything
// the backend takes it gives back.
TEST_F(RefreshTest, ALongLifeLeaksNothing) {
    Observer();  // its own default graphics context is not the backend's
    XSync(dpy, False);
    std::size_t pixmaps = server->LivePixmaps(), gcs = server->LiveGCs();
    for (int round = 0; round < 8; ++round) {
        Window w = MappedWindow(0, 0, 120, 80);
        __DRIcontextPriv *c = Context(10);
        __DRIdrawablePriv *d = Drawable(w);
        ASSERT_EQ(kwoOS_MakeCurrent(display, w, w, Key(10), nullptr), kwvSTATUS_OK);
        for (int i = 0; i < 4; ++i) {
            ResizeFromOutside(w, unsigned(100 + 10 * i), unsigned(60 + 5 * i));
            _driLockAndRefresh(c);
            _driUnlock(c);
            _driUpdateLock(c);
            _driUnlock(c);
            kwoOS_ResizeWindow(display, w, 0, 0);
        }
        EXPECT_TRUE(d->drawableResize);
        ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DestroyContext(display, Key(10)), kwvSTATUS_OK);
        XDestroyWindow(dpy, w);
    }
    XSync(dpy, False);
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(orbemu::LockedHandles(), 0u);
    EXPECT_EQ(orbemu::LiveWrappers(), 0u);
    EXPECT_EQ(server->LivePixmaps(), pixmaps);
    EXPECT_EQ(server->LiveGCs(), gcs);
    EXPECT_TRUE(server->Contexts().empty());
    EXPECT_TRUE(server->Drawables().empty());
}

}  // namespace

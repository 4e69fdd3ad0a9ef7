// The two back-buffer pixmaps of a window drawable.
#include "dri_session.h"

#include <cstring>

namespace {

using emux::Extension;
using orbemu::Op;

// Checks that a window drawable's two slots stay consistent across three views: the drawable
// record, the X server's pixmaps and the emulated HAL's nodes and surfaces. A slot is a pixmap,
// the locked node behind it and a wrapper surface over that node's memory. Tests get a record
// through Drawable, rebuild its slots with kwoOS_ResizeWindow, often after FailNext has armed an
// error, then compare the record with the live counts. ExpectComplete states what a whole slot
// looks like; the failure tests spell out what remains of a partial one.
class BackBufferTest : public DriSessionTest<BackBufferTest> {
public:
    // Pixmaps whose nodes have rows beyond their width, so that a stride
    // taken from the width shows.
    static emux::Config Platform() {
        emux::Config config = Screens({{320, 240, 24}});
        config.pixmapsInVideoMemory = false;
        return config;
    }

protected:
    // The sizes start at zero, so a query that fails and returns gives 0x0, which matches no size
    // expected here.
    std::pair<unsigned, unsigned> PixmapSize(Pixmap p) {
        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        XGetGeometry(dpy, p, &root, &x, &y, &w, &h, &border, &depth);
        return {w, h};
    }
    // A slot as the software HAL and the X driver see it.
    void ExpectComplete(const __DRIdrawablePriv *d, int slot, unsigned width, unsigned height) {
        SCOPED_TRACE(::testing::Message() << "slot " << slot);
        // A failed ASSERT leaves this helper but not the test that called it, so the caller still
        // goes on to its next check.
        ASSERT_NE(d->resolvePixmap[slot], 0u);
        ASSERT_TRUE(d->resolvePixmapSurface[slot]);
        EXPECT_EQ(PixmapSize(d->resolvePixmap[slot]), std::make_pair(width, height));
        auto node = orbemu::Node(d->backPixmapNode[slot]);
        ASSERT_TRUE(node);
        EXPECT_TRUE(node->locked);
        auto zel = server->Zel(d->resolvePixmap[slot]);
        ASSERT_TRUE(zel);
        EXPECT_EQ(zel->flags, 1u) << "the pixmap was asked into video memory";
        EXPECT_EQ(node->name, zel->nodeName);
        auto s = orbemu::Describe(d->resolvePixmapSurface[slot]);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->wrapper);
        EXPECT_EQ(s->type, kwvSURF_BITMAP);
        EXPECT_EQ(s->format, kwvSURF_X8R8G8B8);
        EXPECT_EQ(s->orientation, kwvORIENTATION_TOP_BOTTOM);
        EXPECT_EQ(s->stride, zel->stride);
        // At width 100 a stride computed from the width would be 400 bytes; the padded rows make
        // the server's value differ.
        EXPECT_NE(s->stride, width * 4) << "the server's stride, not the width's";
        EXPECT_EQ(s->cpu, node->cpu);
        EXPECT_EQ(s->gpu, node->gpu);
        EXPECT_EQ(s->width, width);
        EXPECT_EQ(s->height, height);
    }
};

TEST_F(BackBufferTest, SlotsAreWrappersOverThePixmapsLockedNodes) {
    Window w = MappedWindow(0, 0, 100, 60);
    __DRIdrawablePriv *d = Drawable(w);
    ASSERT_TRUE(d);
    ExpectComplete(d, 0, 100, 60);
    ExpectComplete(d, 1, 100, 60);
    EXPECT_NE(d->resolvePixmap[0], d->resolvePixmap[1]);
    EXPECT_EQ(d->workerBufferIndex, 0);

    // A frame resolved into slot 0 lands in that pixmap's video memory.
    kwoSURF frame = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 100, 60);
    orbemu::FillSurface(frame, 0xff204060);
    ASSERT_EQ(kwoSURF_Resolve(frame, d->resolvePixmapSurface[0]), kwvSTATUS_OK);
    ASSERT_EQ(kwoHAL_Commit(nullptr, kwvFALSE), kwvSTATUS_OK);
    auto bytes = orbemu::VideoMemoryBytes(server->Zel(d->resolvePixmap[0])->nodeName);
    std::uint32_t last;
    // The last pixel of 100x60 is at row 59, column 99, so its offset is 59 strides plus 396
    // bytes. A wrong stride adds up over the rows and shows most clearly here.
    std::memcpy(&last, bytes.data() + 59 * server->Zel(d->resolvePixmap[0])->stride + 99 * 4, 4);
    // The top byte is masked off because the X8 format gives it no meaning.
    EXPECT_EQ(last & 0xffffff, 0x204060u);
}

TEST_F(BackBufferTest, ResizeTakesZeroDimensionsFromTheWindow) {
    Window w = MappedWindow(0, 0, 90, 50);
    __DRIdrawablePriv *d = Drawable(w);
    // The third case follows one with height 30 and still expects 50, so a zero means the window's
    // own dimension and not that of the previous pixmap.
    struct Case {
        kwtUINT width, height;
        unsigned ew, eh;
    } cases[] = {{0, 0, 90, 50}, {0, 30, 90, 30}, {40, 0, 40, 50}, {70, 45, 70, 45}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        ASSERT_EQ(kwoOS_ResizeWindow(display, w, c.width, c.height), kwvSTATUS_OK);
        ExpectComplete(d, 0, c.ew, c.eh);
        ExpectComplete(d, 1, c.ew, c.eh);
    }
    // One node for each slot remains after four rebuilds.
    EXPECT_EQ(orbemu::LiveHandles(), 2u) << "the old nodes were released";
    EXPECT_EQ(kwoOS_ResizeWindow(display, w + 1000, 0, 0), kwvSTATUS_NOT_FOUND);
    EXPECT_EQ(kwoOS_ResizeWindow(nullptr, w, 0, 0), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(BackBufferTest, ANodeFoundLockedIsUnlockedOnceAndLockedAgain) {
    Window w = MappedWindow(0, 0, 64, 32);
    __DRIdrawablePriv *d = Drawable(w);
    std::uint64_t unlocks = orbemu::Calls(Op::Unlock);
    // Slots are rebuilt in order, so the armed failure meets slot 0's first lock.
    orbemu::FailNext(Op::Lock, kwvSTATUS_MEMORY_LOCKED);
    ASSERT_EQ(kwoOS_ResizeWindow(display, w, 0, 0), kwvSTATUS_OK);
    ExpectComplete(d, 0, 64, 32);
    // One unlock for each released old node, one for the retry.
    EXPECT_EQ(orbemu::Calls(Op::Unlock) - unlocks, 3u);

    orbemu::FailNext(Op::Lock, kwvSTATUS_MEMORY_LOCKED, 2);  // the retry fails too
    Pixmap oldSlot1 = d->resolvePixmap[1];
    kwoSURF oldSurface1 = d->resolvePixmapSurface[1];
    // Both armed failures are used up by slot 0, the first try and its retry, and the resize ends
    // there without touching slot 1.
    EXPECT_EQ(kwoOS_ResizeWindow(display, w, 0, 0), kwvSTATUS_OUT_OF_MEMORY);
    EXPECT_EQ(d->resolvePixmap[0], 0u);
    EXPECT_EQ(d->resolvePixmapSurface[0], nullptr);
    ASSERT_NE(d->backPixmapNode[0], 0u) << "orphaned: the node stays for the next release";
    EXPECT_FALSE(orbemu::Node(d->backPixmapNode[0])->locked);
    EXPECT_EQ(d->resolvePixmap[1], oldSlot1) << "slot 1 keeps its old pixmap";
    EXPECT_EQ(d->resolvePixmapSurface[1], oldSurface1);
}

TEST_F(BackBufferTest, AFailedWrapperStepFailsTheSlotAndFreesItsPixmap) {
    Window w = MappedWindow(0, 0, 64, 32);
    __DRIdrawablePriv *d = Drawable(w);
    std::size_t pixmaps = server->LivePixmaps();
    // Each pass starts from the slot 0 the last one left, with a node but no pixmap or surface, so
    // the release of such a slot is exercised too.
    for (Op op : {Op::ConstructWrapper, Op::SetBuffer, Op::SetWindow, Op::SetOrientation}) {
        SCOPED_TRACE(int(op));
        orbemu::FailNext(op, kwvSTATUS_OUT_OF_RESOURCES);
        EXPECT_EQ(kwoOS_ResizeWindow(display, w, 0, 0), kwvSTATUS_OUT_OF_MEMORY);
        EXPECT_EQ(d->resolvePixmap[0], 0u);
        EXPECT_EQ(d->resolvePixmapSurface[0], nullptr);
        ASSERT_NE(d->backPixmapNode[0], 0u);
        // Unlike after a failed lock, the node is still locked, since the lock had succeeded
        // before the wrapper step failed.
        EXPECT_TRUE(orbemu::Node(d->backPixmapNode[0])->locked);
        // Xlib buffers requests, so without the sync the server might not yet have freed the
        // pixmap when it is counted.
        XSync(dpy, False);
        EXPECT_EQ(server->LivePixmaps(), pixmaps - 1) << "slot 0's pixmap is gone, slot 1's stays";
    }
    EXPECT_EQ(orbemu::LiveWrappers(), 1u);
    ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(orbemu::LiveWrappers(), 0u);
    // The baseline was taken with both slots built, so destroying the drawable brings it down by
    // two.
    EXPECT_EQ(server->LivePixmaps(), pixmaps - 2);
}

TEST_F(BackBufferTest, WithoutZelextNoPixmapIsLeft) {
    XCloseDisplay(dpy);  // the extension's presence is looked up once per connection
    dpy = XOpenDisplay(server->DisplayName().c_str());
    // The display record must follow to the new connection, as the old pointer is no longer valid.
    display->dpy = dpy;
    server->SetExtensionAvailable(Extension::Zelext, false);
    Window w = MappedWindow(0, 0, 64, 32);
    std::size_t pixmaps = server->LivePixmaps();
    Pixmap p = 0;
    kwoSURF s = nullptr;
    kwtUINT32 node = 0;
    EXPECT_EQ(_createBackupPixmap(dpy, w, &p, &s, 0, 0, &node), kwvSTATUS_VERSION_MISMATCH);
    XSync(dpy, False);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(server->LivePixmaps(), pixmaps);
}

TEST_F(BackBufferTest, ARecordWithoutXConnectionReleasesWithoutRebuilding) {
    Window w = MappedWindow(0, 0, 64, 32);
    __DRIdrawablePriv *d = Drawable(w);
    // Saved now because the resize clears the record's copy.
    kwtUINT32 node0 = d->backPixmapNode[0];
    Pixmap pixmap1 = d->resolvePixmap[1];
    display->dpy = nullptr;
    EXPECT_EQ(kwoOS_ResizeWindow(display, w, 0, 0), kwvSTATUS_OUT_OF_MEMORY);
    display->dpy = dpy;
    EXPECT_EQ(d->resolvePixmap[0], 0u);
    EXPECT_EQ(d->resolvePixmapSurface[0], nullptr);
    // No node is left behind here, unlike after a failed lock or wrapper step, because the rebuild
    // stops before it gets a new one.
    EXPECT_EQ(d->backPixmapNode[0], 0u);
    EXPECT_FALSE(orbemu::Node(node0)) << "slot 0's node released";
    EXPECT_EQ(d->resolvePixmap[1], pixmap1);
}

class BackBufferDepth8Test : public DriSessionTest<BackBufferDepth8Test> {
public:
    static emux::Config Platform() { return Screens({{160, 120, 8}}); }
};

TEST_F(BackBufferDepth8Test, ADepthWithoutFormatLeavesTheSlotOrphaned) {
    // Depth 8 gets no DRI framebuffer format, but the connection is complete.
    Window w = MappedWindow(0, 0, 40, 20);
    __DRIdrawablePriv *d = Drawable(w);
    ASSERT_TRUE(d);
    // Creation tries slot 1 even after slot 0 has failed, so both hold an orphaned node.
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(d->resolvePixmap[slot], 0u);
        EXPECT_EQ(d->resolvePixmapSurface[slot], nullptr);
        ASSERT_NE(d->backPixmapNode[slot], 0u);
        EXPECT_TRUE(orbemu::Node(d->backPixmapNode[slot])->locked);
    }
    EXPECT_EQ(kwoOS_ResizeWindow(display, w, 0, 0), kwvSTATUS_OUT_OF_MEMORY);
    ASSERT_EQ(kwoOS_DestroyDrawable(display, w), kwvSTATUS_OK);
    // Destroying the drawable releases nodes that have neither pixmap nor surface.
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
}

}  // namespace

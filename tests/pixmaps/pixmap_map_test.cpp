// Mapping pixmaps for the GPU: what the queries hand out, what they cost in
// round trips and HAL work, the mapped list, and every way a mapping fails.
#include "pixmap_fixture.h"

#include <algorithm>
#include <functional>
#include <string>

#include <sys/socket.h>

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>

namespace {

using namespace pxt;
using orbemu::Op;

// Outputs are preset to this before a query, so a test can tell a pointer the library left alone
// from one it wrote as null. It is compared and never dereferenced.
kwtPOINTER const kUntouchedPointer = reinterpret_cast<kwtPOINTER>(std::uintptr_t{0x5A5A5A5A});
// The integer counterpart: zero will not do as the preset value, because a query may write zero,
// as it does for the stride of a pixmap that is not mapped.
constexpr kwtINT kUntouched = -7777;

// The tests take a Spent() snapshot, make one or more queries and compare the Delta with an exact
// Cost, whose numbers read DrawableInfo, import, lock, unlock, release. They then look at the
// state a mapping leaves behind: the mapped list, the one-entry cache, and the HAL's live and
// locked handles. A query that returns the right address but maps twice, or forgets a release,
// therefore still fails.
class PixmapMapTest : public PixmapTest<PixmapMapTest> {
public:
    // One 640x480 screen of depth 24. The test with two servers starts its second server from this
    // same configuration.
    static emux::Config Platform() { return Screens({{640, 480, 24}}); }

protected:
    // A mapping query with Stride and Bits: the GPU address and the stride.
    struct Mapping {
        // Status first, then the outputs. When the status is a failure the outputs may still hold
        // their preset values, so a test reads them according to the case it expects.
        kweSTATUS status;
        kwtPOINTER gpu;
        kwtINT stride;
    };
    // Asks for Stride and Bits and nothing else, the pair that maps a pixmap and answers with the
    // GPU address. A null display here means the fixture's connection, so this helper cannot make
    // a query without a display.
    Mapping Map(Pixmap p, Display *d = nullptr) {
        // Both outputs are preset, so a failed query that wrote nothing shows as untouched values
        // in the result.
        Mapping m{kwvSTATUS_OK, kUntouchedPointer, kUntouched};
        m.status = kwoOS_GetPixmapInfo(d ? d : dpy, p, nullptr, nullptr, nullptr, &m.stride, &m.gpu);
        return m;
    }
    // A call with every output null is the request to unmap. Unlike in Map, the display goes
    // through as given: Unmap(p) really passes a null display, and a test that wants a connection
    // must name it.
    kweSTATUS Unmap(Pixmap p, Display *d = nullptr) {
        return kwoOS_GetPixmapInfo(d, p, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // The GPU address of the video memory the X server placed the pixmap in.
    kwtPOINTER ServerGpuAddress(Pixmap p) {
        // The expected address comes from the emulated server's own record of the pixmap, not from
        // anything the library reported, so the two can be compared. An id the server does not
        // know gives null.
        auto z = server->Zel(std::uint32_t(p));
        if (!z) return nullptr;
        return reinterpret_cast<kwtPOINTER>(std::uintptr_t{orbemu::VideoMemoryGpuAddress(z->nodeName)});
    }
    // Looks at the lock on the video memory itself, not at a handle to it. It is also false once
    // the server has forgotten the pixmap, so a check that the memory was unlocked means something
    // only before the pixmap is freed.
    bool ServerNodeLocked(Pixmap p) {
        auto z = server->Zel(std::uint32_t(p));
        return z && orbemu::VideoMemoryLocked(z->nodeName);
    }
};

// Only Stride and Bits together map a pixmap. The other combinations answer what they can and
// leave no record: asked for all but the stride, a query gives 24 bits per pixel and null bits,
// while bits asked alone are not even written.
TEST_F(PixmapMapTest, QueriesWithoutStrideAndBitsMapNothing) {
    Pixmap p = Make(100, 50);
    struct Case {
        const char *name;
        bool width, height, bpp, stride, bits;
        kwtINT eBpp, eStride;   // kUntouched: not written
        bool bitsWritten;       // then as null
    } cases[] = {
        {"width and height", true, true, false, false, false, kUntouched, kUntouched, false},
        {"bits per pixel without bits", true, true, true, false, false, kUntouched, kUntouched, false},
        {"stride without bits", false, false, false, true, false, kUntouched, 0, false},
        {"bits alone", false, false, false, false, true, kUntouched, kUntouched, false},
        {"bits per pixel and bits", false, false, true, false, true, 24, kUntouched, true},
        {"all but stride", true, true, true, false, true, 24, kUntouched, true},
    };
    // The cases share one pixmap, and none of them may map it. If one did, a later query for the
    // stride alone would find a recorded stride instead of 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kwtINT w = kUntouched, h = kUntouched, bpp = kUntouched, stride = kUntouched;
        kwtPOINTER bits = kUntouchedPointer;
        const Cost before = Spent();
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, p, c.width ? &w : nullptr, c.height ? &h : nullptr,
                                      c.bpp ? &bpp : nullptr, c.stride ? &stride : nullptr, c.bits ? &bits : nullptr),
                  kwvSTATUS_OK);
        EXPECT_EQ(w, c.width ? 100 : kUntouched);
        EXPECT_EQ(h, c.height ? 50 : kUntouched);
        // Asking for the depth is not enough to get it: without Bits in the same call the output
        // stays as it was, even though width and height are filled in.
        EXPECT_EQ(bpp, c.eBpp);
        EXPECT_EQ(stride, c.eStride);
        EXPECT_EQ(bits, c.bitsWritten ? nullptr : kUntouchedPointer);
        // Cost counts zelext DrawableInfo requests and HAL calls only, so this does not say that
        // no core X request was made.
        EXPECT_EQ(Delta(Spent(), before), Cost{});
        EXPECT_TRUE(MappedList().empty());
    }
    // Stride and Bits map it.
    const Mapping m = Map(p);
    // Ends the test with the one combination that does map, on the same pixmap, so the empty
    // results above cannot be blamed on a pixmap that could not be mapped at all.
    ASSERT_EQ(m.status, kwvSTATUS_OK);
    EXPECT_EQ(m.gpu, ServerGpuAddress(p));
    EXPECT_EQ(MappedList(), std::vector<Drawable>{p});
    EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Follows one mapping through its whole life at three depths: made, queried again in other forms,
// written through, and given back. The sizes include odd widths and a single row, where a wrong
// stride or pixel size would show.
TEST_F(PixmapMapTest, MappingHandsOutTheGpuAndCpuAddressesOfThePixels) {
    struct Case {
        unsigned width, height, depth;
        unsigned bytesPerPixel;
    } cases[] = {{100, 50, 24, 4}, {17, 3, 16, 2}, {33, 1, 32, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.depth);
        // Taken before the mapping, so the later checks can ask for exactly one handle more while
        // it is mapped and none more after the unmap.
        const std::size_t liveBefore = orbemu::LiveHandles();
        Pixmap p = Make(c.width, c.height, c.depth);
        const Cost before = Spent();
        const Mapping m = Map(p);
        ASSERT_EQ(m.status, kwvSTATUS_OK);
        const auto zel = server->Zel(std::uint32_t(p));
        ASSERT_TRUE(zel);
        // The reply's stride, whatever the rows' padding.
        const kwtINT rowBytes = kwtINT(zel->stride);
        // A lower bound only, since the server may pad rows: 100 pixels of 4 bytes need at least
        // 400 bytes, 17 pixels of 2 bytes at least 34.
        EXPECT_GE(rowBytes, kwtINT(c.width * c.bytesPerPixel));
        EXPECT_EQ(m.stride, rowBytes);
        ASSERT_NE(ServerGpuAddress(p), nullptr);
        EXPECT_EQ(m.gpu, ServerGpuAddress(p)) << "only Stride and Bits: the GPU address";
        // A first mapping costs one DrawableInfo round trip to learn the node and stride, one
        // import of that node and one lock. The lock and the handle are kept until the unmap.
        EXPECT_EQ(Delta(Spent(), before), (Cost{1, 1, 1, 0, 0}));
        EXPECT_TRUE(ServerNodeLocked(p));
        EXPECT_EQ(orbemu::LiveHandles(), liveBefore + 1);

        // With BitsPerPixel as well, the same mapping answers the CPU address.
        kwtINT w = 0, h = 0, bpp = 0, stride = 0;
        kwtPOINTER cpu = nullptr;
        // This snapshot is used twice, here after one query and again further down after three, so
        // the later count includes this query.
        const Cost mapped = Spent();
        // Which address Bits receives depends on whether BitsPerPixel is asked for in the same
        // call: with it the CPU address, without it the GPU address.
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, p, &w, &h, &bpp, &stride, &cpu), kwvSTATUS_OK);
        EXPECT_EQ(Delta(Spent(), mapped), (Cost{1, 0, 0, 0, 0})) << "answered from the mapping, once its id is checked";
        EXPECT_EQ(w, kwtINT(c.width));
        EXPECT_EQ(h, kwtINT(c.height));
        EXPECT_EQ(bpp, kwtINT(c.depth));
        EXPECT_EQ(stride, rowBytes);
        ASSERT_NE(cpu, nullptr);
        ASSERT_NE(cpu, m.gpu) << "with BitsPerPixel: the CPU address";

        // A pixel written through the CPU address is the one the GPU sees at
        // the GPU address, in the memory the X server owns.
        const std::size_t offset = std::size_t(c.height - 1) * std::size_t(rowBytes) + (c.width - 1) * c.bytesPerPixel;
        const std::uint8_t pattern[4] = {0x12, 0x34, 0x56, 0x78};
        std::memcpy(static_cast<std::uint8_t *>(cpu) + offset, pattern, c.bytesPerPixel);
        // The same offset is added to the GPU address and translated back by the emulator, so the
        // comparison proves that both addresses start at the same byte of the same memory.
        auto *seen = static_cast<std::uint8_t *>(
            orbemu::GpuToCpu(kwtUINT32(reinterpret_cast<std::uintptr_t>(m.gpu) + offset), c.bytesPerPixel));
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(std::memcmp(seen, pattern, c.bytesPerPixel), 0);
        auto serverBytes = orbemu::VideoMemoryBytes(zel->nodeName);
        // Must hold before the comparison below, which would otherwise read past the end of the
        // server's bytes.
        ASSERT_GE(serverBytes.size(), offset + c.bytesPerPixel);
        EXPECT_EQ(std::memcmp(serverBytes.data() + offset, pattern, c.bytesPerPixel), 0);

        // Stride without Bits: the recorded stride; mapping twice: one record,
        // no round trip, no lock.
        stride = kUntouched;
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, p, nullptr, nullptr, nullptr, &stride, nullptr), kwvSTATUS_OK);
        EXPECT_EQ(stride, rowBytes);
        const Mapping again = Map(p);
        EXPECT_EQ(again.status, kwvSTATUS_OK);
        EXPECT_EQ(again.gpu, m.gpu);
        EXPECT_EQ(again.stride, rowBytes);
        // Counted from the snapshot called mapped: the full query, the one for the stride alone
        // and the second Map make three DrawableInfo requests in all, with no further import or
        // lock.
        EXPECT_EQ(Delta(Spent(), mapped), (Cost{3, 0, 0, 0, 0}));
        EXPECT_EQ(MappedList(), std::vector<Drawable>{p});

        // The unmap gives the lock and every reference back, without a
        // round trip.
        const Cost beforeUnmap = Spent();
        EXPECT_EQ(Unmap(p, dpy), kwvSTATUS_OK);
        // One unlock and one release, the counterparts of the lock and the import made by the
        // first Map. The queries in between added nothing that has to be undone.
        EXPECT_EQ(Delta(Spent(), beforeUnmap), (Cost{0, 0, 0, 1, 1}));
        EXPECT_FALSE(ServerNodeLocked(p));
        EXPECT_EQ(orbemu::LiveHandles(), liveBefore);
        EXPECT_EQ(orbemu::LockedHandles(), 0u);
        EXPECT_TRUE(MappedList().empty());
        EXPECT_EQ(_cachepixmap.pixmap, 0u);
        // Freed last, because the check of the node's lock above looks the pixmap up on the
        // server.
        XFreePixmap(dpy, p);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Removes the head, the middle and the tail of a list of three in turn, since unlinking has a
// different neighbour to mend in each place.
TEST_F(PixmapMapTest, TheListKeepsMappingOrderAndUnlinksAnyRecord) {
    struct Case {
        const char *name;
        int removed;  // index among A, B, C
    } cases[] = {{"head", 0}, {"middle", 1}, {"tail", 2}};
    // Every round builds its own three pixmaps and ends with an empty list, so a record wrongly
    // left by one case would upset the order expected in the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap ps[3] = {Make(20, 20), Make(30, 30), Make(40, 40)};
        kwtPOINTER gpu[3];
        for (int i = 0; i < 3; ++i) {
            const Mapping m = Map(ps[i]);
            ASSERT_EQ(m.status, kwvSTATUS_OK);
            gpu[i] = m.gpu;
        }
        // New records go to the end of the list, so it reads in the order of mapping, while the
        // cache holds the pixmap mapped last.
        EXPECT_EQ(MappedList(), (std::vector<Drawable>{ps[0], ps[1], ps[2]}));
        EXPECT_EQ(_cachepixmap.pixmap, ps[2]);

        ASSERT_EQ(Unmap(ps[c.removed]), kwvSTATUS_OK);
        std::vector<Drawable> rest;
        for (int i = 0; i < 3; ++i)
            if (i != c.removed) rest.push_back(ps[i]);
        // The remaining records keep their order: with the middle one removed, A and C are left,
        // in that order.
        EXPECT_EQ(MappedList(), rest);
        EXPECT_EQ(_cachepixmap.pixmap, 0u) << "any unmap empties the cache";
        EXPECT_EQ(orbemu::LockedHandles(), 2u);

        // The others are still answered from the list, at one check each.
        const Cost before = Spent();
        for (int i = 0; i < 3; ++i) {
            if (i == c.removed) continue;
            const Mapping m = Map(ps[i]);
            EXPECT_EQ(m.status, kwvSTATUS_OK);
            EXPECT_EQ(m.gpu, gpu[i]);
        }
        // Two pixmaps are left and each Map costs one DrawableInfo check. The cache is empty at
        // this point, so the answers have to come from the list itself.
        EXPECT_EQ(Delta(Spent(), before), (Cost{2, 0, 0, 0, 0}));
        // This includes the pixmap already unmapped above: unmapping one without a record succeeds
        // and does nothing.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Unmap(ps[i]), kwvSTATUS_OK);
        EXPECT_TRUE(MappedList().empty());
        EXPECT_EQ(orbemu::LiveHandles(), 0u);
        for (Pixmap p : ps) XFreePixmap(dpy, p);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// The unmap needs nothing of the X server: it gives back the node its
// mapping holds, also for a pixmap the server has freed, and no X error
// comes of it.
TEST_F(PixmapMapTest, UnmapGivesTheNodeBackWithoutTheServer) {
    // What has become of the pixmap by the time it is unmapped. In the last two states the server
    // no longer has it, so an unmap that asked about it would draw an X error.
    enum class Gone { No, Destroyed, OwnerClosed };
    // The connection handed to the unmap: none, the one that made the mapping, or the owner's. The
    // owner's is used only in a case that leaves it open.
    enum class Through { Null, Mapper, Other };
    struct Case {
        const char *name;
        Gone gone;
        Through through;
    } cases[] = {
        {"alive, unmapped without a display", Gone::No, Through::Null},
        {"alive, unmapped through another connection", Gone::No, Through::Other},
        {"destroyed while mapped", Gone::Destroyed, Through::Mapper},
        {"destroyed while mapped, unmapped without a display", Gone::Destroyed, Through::Null},
        {"its owner's connection closed", Gone::OwnerClosed, Through::Mapper},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pixmap belongs to a connection of its own, so closing that connection destroys it
        // while the fixture's connection, which maps it, lives on.
        Display *owner = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(owner);
        Pixmap p = XCreatePixmap(owner, DefaultRootWindow(owner), 48, 16, 24);
        XSync(owner, False);
        ASSERT_EQ(Map(p).status, kwvSTATUS_OK);
        const auto zel = server->Zel(std::uint32_t(p));
        ASSERT_TRUE(zel);
        // Checked while the pixmap still exists, so that the unlock counted later is known to end
        // a real lock.
        ASSERT_TRUE(orbemu::VideoMemoryLocked(zel->nodeName));
        if (c.gone == Gone::Destroyed) {
            ASSERT_EQ(kwoOS_DestroyPixmap(owner, p), kwvSTATUS_OK);
            XSync(owner, False);
        }
        if (c.gone == Gone::OwnerClosed) {
            XCloseDisplay(owner);
            owner = nullptr;
        }
        // Errors still on their way are brought in before the log is cleared, so any error counted
        // afterwards belongs to the unmap.
        XSync(dpy, False);
        XErrorLog::Clear();
        server->ClearRequests();
        // Taken after the request log is cleared. The DrawableInfo count is read from that log and
        // is unsigned, so a snapshot from before the clearing would make the difference wrap
        // around.
        const Cost before = Spent();

        Display *through = c.through == Through::Null ? nullptr : c.through == Through::Mapper ? dpy : owner;
        EXPECT_EQ(Unmap(p, through), kwvSTATUS_OK);
        EXPECT_EQ(server->Requests(Extension::Zelext).size(), 0u) << "nothing asked";
        EXPECT_EQ(Delta(Spent(), before), (Cost{0, 0, 0, 1, 1}));
        EXPECT_TRUE(MappedList().empty());
        EXPECT_EQ(orbemu::LiveHandles(), 0u);
        EXPECT_EQ(orbemu::LockedHandles(), 0u);
        // X errors arrive asynchronously. Without this round trip an error caused by the unmap
        // could come in after the count was read.
        XSync(dpy, False);
        EXPECT_EQ(XErrorLog::count, 0);
        EXPECT_EQ(Unmap(p, through), kwvSTATUS_OK) << "a second unmap finds nothing to do";
        if (owner) {
            // Only a pixmap that is still alive may be freed here. In the destroyed case the id is
            // already gone, and freeing it again would raise an X error.
            if (c.gone == Gone::No) XFreePixmap(owner, p);
            XCloseDisplay(owner);
        }
    }
    // Id 0 is refused as an argument, unlike a valid id that has no mapping, which succeeds.
    EXPECT_EQ(Unmap(0), kwvSTATUS_INVALID_ARGUMENT);
}

// Stops a mapping at each step in turn: the arguments, the geometry, the DrawableInfo reply, the
// import and the lock. What was acquired before the failure must be given back, and neither the
// list nor the cache may name the pixmap.
TEST_F(PixmapMapTest, FailedMappingsRecordNothingAndKeepNoReference) {
    enum class Target { Zero, Gone, Fresh };
    struct Case {
        const char *name;
        Target target;
        std::function<void()> setup;
        // Not every case without a mapping is an error: a reply that names no node and a failed
        // import both answer OK, with stride 0 and null bits.
        kweSTATUS status;
        bool written;  // outputs written (as zero, or as the mapping when mapped)
        bool mapped;
        // Shows how far the mapping got. A failed lock gives {1, 1, 1, 0, 1}: the import is undone
        // by a release and there is nothing to unlock. A node found locked gives {1, 1, 2, 1, 0}:
        // the first lock is refused, an unlock clears it and the second lock succeeds. If the
        // second is refused too, a release is added.
        Cost cost;
        int xErrors;
    } cases[] = {
        {"pixmap 0", Target::Zero, [] {}, kwvSTATUS_INVALID_ARGUMENT, false, false, {}, 0},
        {"no geometry", Target::Gone, [] {}, kwvSTATUS_INVALID_ARGUMENT, false, false, {}, 1},
        {"DrawableInfo answers an X error",
         Target::Fresh,
         [&] { server->Script(Extension::Zelext, kZelDrawableInfo, ScriptedError(kBadDrawable)); },
         kwvSTATUS_INVALID_ARGUMENT, true, false, {1, 0, 0, 0, 0}, 1},
        {"the reply names no node",
         Target::Fresh,
         [&] { server->Script(Extension::Zelext, kZelDrawableInfo, ScriptedReply(DrawableInfoReply(448, 0))); },
         kwvSTATUS_OK, true, false, {1, 0, 0, 0, 0}, 0},
        {"the reply's stride does not fit",
         Target::Fresh,
         [&] {
             // 0x80000000 is 2147483648, one more than a signed 32-bit integer can hold. The reply
             // is refused before its node 77 is imported, so the cost ends at the round trip.
             server->Script(Extension::Zelext, kZelDrawableInfo, ScriptedReply(DrawableInfoReply(0x80000000u, 77)));
         },
         kwvSTATUS_INVALID_ARGUMENT, true, false, {1, 0, 0, 0, 0}, 0},
        {"the import fails", Target::Fresh, [] { orbemu::FailNext(Op::Import, kwvSTATUS_NOT_FOUND); },
         kwvSTATUS_OK, true, false, {1, 1, 0, 0, 0}, 0},
        {"the lock fails", Target::Fresh, [] { orbemu::FailNext(Op::Lock, kwvSTATUS_OUT_OF_RESOURCES); },
         kwvSTATUS_OUT_OF_RESOURCES, true, false, {1, 1, 1, 0, 1}, 0},
        {"the node is already locked", Target::Fresh,
         [] { orbemu::FailNext(Op::Lock, kwvSTATUS_MEMORY_LOCKED); }, kwvSTATUS_OK, true, true, {1, 1, 2, 1, 0}, 0},
        {"the node stays locked", Target::Fresh, [] { orbemu::FailNext(Op::Lock, kwvSTATUS_MEMORY_LOCKED, 2); },
         kwvSTATUS_MEMORY_LOCKED, true, false, {1, 1, 2, 1, 1}, 0},
    };
    for (const auto &c : cases) {
        // Asking for BitsPerPixel changes which address a mapping hands out, but must not change
        // the status, the cost or what is cleaned up.
        for (bool withBpp : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (withBpp ? ", with BitsPerPixel" : ""));
            Pixmap p = 0;
            if (c.target != Target::Zero) p = Make(100, 50);
            if (c.target == Target::Gone) {
                // The id stays in p but names nothing any more, so the geometry request fails with
                // the one X error this case expects.
                XFreePixmap(dpy, p);
                XSync(dpy, False);
            }
            // Run inside the inner loop because a scripted answer or a forced failure serves a set
            // number of calls. Both passes need their own.
            c.setup();
            XErrorLog::Clear();
            const Cost before = Spent();
            kwtINT w = kUntouched, bpp = kUntouched, stride = kUntouched;
            kwtPOINTER bits = kUntouchedPointer;
            EXPECT_EQ(kwoOS_GetPixmapInfo(dpy, p, &w, nullptr, withBpp ? &bpp : nullptr, &stride, &bits), c.status);
            EXPECT_EQ(Delta(Spent(), before), c.cost);
            EXPECT_EQ(XErrorLog::count, c.xErrors);
            if (!c.written) {
                EXPECT_EQ(w, kUntouched);
                EXPECT_EQ(bpp, kUntouched);
                EXPECT_EQ(stride, kUntouched);
                EXPECT_EQ(bits, kUntouchedPointer);
            } else {
                // Width was already written when the mapping failed, so a caller can see a failure
                // status next to a valid width. Stride and bits are cleared to 0 and null.
                EXPECT_EQ(w, 100);
                EXPECT_EQ(bpp, withBpp ? 24 : kUntouched);
                EXPECT_EQ(stride, c.mapped ? kwtINT(server->Zel(std::uint32_t(p))->stride) : 0);
                if (c.mapped) {
                    EXPECT_NE(bits, nullptr);
                } else {
                    EXPECT_EQ(bits, nullptr) << "no address the lock did not supply";
                }
            }
            EXPECT_EQ(MappedList(), c.mapped ? std::vector<Drawable>{p} : std::vector<Drawable>{});
            // A pixmap that failed to map must not stay in the cache, where a later query could
            // take it for a mapped one.
            EXPECT_EQ(_cachepixmap.pixmap, c.mapped ? p : 0u);
            EXPECT_EQ(orbemu::LiveHandles(), c.mapped ? 1u : 0u);
            EXPECT_EQ(orbemu::LockedHandles(), c.mapped ? 1u : 0u);
            if (c.mapped) {
                EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
            }
            EXPECT_EQ(orbemu::LiveHandles(), 0u);
            // Only a fresh pixmap is still there to free: the others were either never made or
            // freed before the query.
            if (c.target == Target::Fresh) XFreePixmap(dpy, p);
        }
    }
}

// The check of a mapped pixmap's id: an answer that names no node of its
// own gives the mapping back and maps the pixmap afresh; no usable answer
// fails the query and keeps the mapping for its unmap.
TEST_F(PixmapMapTest, AFailedCheckKeepsTheMapping) {
    // One mapping serves all three cases, so each case also proves that the one before it left the
    // mapping usable.
    Pixmap p = Make(40, 40);
    ASSERT_EQ(Map(p).status, kwvSTATUS_OK);
    struct Case {
        const char *name;
        emux::ScriptedAnswer answer;
        kweSTATUS status;
        // In the last case the check itself is the first DrawableInfo request. It names node 0, so
        // the old mapping costs an unlock and a release, and the new one a second DrawableInfo, an
        // import and a lock: {2, 1, 1, 1, 1}.
        Cost cost;
        int xErrors;
    } cases[] = {
        {"DrawableInfo answers an X error", ScriptedError(kBadDrawable), kwvSTATUS_INVALID_ARGUMENT,
         {1, 0, 0, 0, 0}, 1},
        {"the reply's stride does not fit", ScriptedReply(DrawableInfoReply(0x80000000u, 77)),
         kwvSTATUS_INVALID_ARGUMENT, {1, 0, 0, 0, 0}, 0},
        {"the reply names no node of the mapping", ScriptedReply(DrawableInfoReply(256, 0)), kwvSTATUS_OK, {2, 1, 1, 1, 1},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the answer to the next DrawableInfo only. When the pixmap is mapped afresh, the
        // second request gets the server's real reply, which is why the address is right again.
        server->Script(Extension::Zelext, kZelDrawableInfo, c.answer);
        XErrorLog::Clear();
        const Cost before = Spent();
        const Mapping m = Map(p);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(Delta(Spent(), before), c.cost);
        XSync(dpy, False);
        EXPECT_EQ(XErrorLog::count, c.xErrors);
        if (c.status == kwvSTATUS_OK) {
            EXPECT_EQ(m.gpu, ServerGpuAddress(p));
        } else {
            // Differs from a first mapping that fails, which writes null bits: here the failed
            // check comes before any output is written.
            EXPECT_EQ(m.gpu, kUntouchedPointer) << "nothing written";
        }
        // Whatever the check answered, there is one record, one live handle and a locked node, so
        // a single unmap at the end is enough.
        EXPECT_EQ(MappedList(), std::vector<Drawable>{p});
        EXPECT_TRUE(ServerNodeLocked(p));
        EXPECT_EQ(orbemu::LiveHandles(), 1u);
    }
    EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
    EXPECT_TRUE(MappedList().empty());
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_FALSE(ServerNodeLocked(p));
}

// The extended query runs on top of the plain one: it maps the pixmap, then names a surface format
// for its depth. Depths 16, 24 and 32 have one. Depth 8 does not and is refused.
TEST_F(PixmapMapTest, ExtendedQueryMapsAndNamesTheFormatOfTheDepth) {
    struct Case {
        unsigned depth;
        kweSTATUS status;
        // The same value is preset in the output below, so for the refused depth the comparison
        // shows that the format was not written.
        kweSURF_FORMAT format;  // kwvSURF_UNKNOWN: untouched
    } cases[] = {
        {16, kwvSTATUS_OK, kwvSURF_R5G6B5},
        {24, kwvSTATUS_OK, kwvSURF_X8R8G8B8},
        {32, kwvSTATUS_OK, kwvSURF_A8R8G8B8},
        {8, kwvSTATUS_INVALID_ARGUMENT, kwvSURF_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "depth " << c.depth);
        Pixmap p = Make(50, 20, c.depth);
        kwtINT w = 0, h = 0, bpp = 0, stride = kUntouched;
        kwtPOINTER bits = kUntouchedPointer;
        kweSURF_FORMAT format = kwvSURF_UNKNOWN;
        const Cost before = Spent();
        ASSERT_EQ(kwoOS_GetPixmapInfoEx(dpy, p, &w, &h, &bpp, &stride, &bits, &format), c.status);
        // Mapped once, the mapping checked once; a refused depth gives back
        // the mapping made for it.
        EXPECT_EQ(Delta(Spent(), before), (c.status == kwvSTATUS_OK ? Cost{2, 1, 1, 0, 0} : Cost{2, 1, 1, 1, 1}));
        EXPECT_EQ(format, c.format);
        // Depth, width and height are written for the refused depth as well, so a caller may find
        // them filled in beside a failure status. Stride, bits and format are not.
        EXPECT_EQ(bpp, kwtINT(c.depth)) << "the depth, 24 included";
        EXPECT_EQ(w, 50);
        EXPECT_EQ(h, 20);
        EXPECT_EQ(MappedList(), c.status == kwvSTATUS_OK ? std::vector<Drawable>{p} : std::vector<Drawable>{});
        EXPECT_EQ(orbemu::LockedHandles(), c.status == kwvSTATUS_OK ? 1u : 0u);
        if (c.status == kwvSTATUS_OK) {
            EXPECT_EQ(stride, server->Zel(std::uint32_t(p))->stride);
            ASSERT_NE(bits, nullptr);
            // The cache holds the mapping just made, and its destLogicalAddr is the CPU address.
            // The extended query hands that one out because it asks for the depth too.
            EXPECT_EQ(bits, _cachepixmap.destLogicalAddr) << "the CPU address";
            EXPECT_NE(bits, ServerGpuAddress(p));
        } else {
            EXPECT_EQ(stride, kUntouched);
            EXPECT_EQ(bits, kUntouchedPointer);
        }
        // For the refused depth the mapping is already gone, and this unmap merely succeeds
        // without effect.
        EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
        XFreePixmap(dpy, p);
    }

    // Required outputs missing: nothing asked.  A pixmap the first query
    // refuses: its failure, with nothing written.
    Pixmap p = Make(10, 10);
    kwtINT bpp = kUntouched;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    // The depth and the format are both required. This call leaves out the depth, the next one the
    // format.
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(dpy, p, nullptr, nullptr, nullptr, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(dpy, p, nullptr, nullptr, &bpp, nullptr, nullptr, nullptr),
              kwvSTATUS_INVALID_ARGUMENT);
    // Running totals since the start of the test: four depths with two DrawableInfo requests each
    // make 8, with four imports and four locks. Three unmaps and the one refused depth make four
    // unlocks and four releases.
    EXPECT_EQ(Spent(), (Cost{8, 4, 4, 4, 4})) << "only the four mappings and unmappings above";
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(dpy, 0, nullptr, nullptr, &bpp, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    // The extended query refuses a null display, whereas an unmap through the plain query accepts
    // one.
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(nullptr, p, nullptr, nullptr, &bpp, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(bpp, kUntouched);
    EXPECT_EQ(format, kwvSURF_UNKNOWN);
    EXPECT_TRUE(MappedList().empty());
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);

    // A pixmap the server no longer knows: its geometry cannot be read.
    XFreePixmap(dpy, p);
    XSync(dpy, False);
    XErrorLog::Clear();
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(dpy, p, nullptr, nullptr, &bpp, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(bpp, kUntouched);
    EXPECT_EQ(format, kwvSURF_UNKNOWN);
    XSync(dpy, False);
    XErrorLog::Clear();
}

// The X server hands a freed pixmap's id, and a closed connection's ids, to
// the next pixmap: a mapping answers only for the pixmap it was made for,
// through any connection to its server.
TEST_F(PixmapMapTest, AMappingDoesNotAnswerForTheNextPixmapOfItsId) {
    struct Case {
        const char *name;
        bool mappedThroughOwner;  // else through the fixture's connection
        bool askedThroughNext;    // else through the connection that mapped it
    } cases[] = {
        {"mapped through its owner, asked through the next client", true, true},
        {"mapped through another connection, asked through it", false, false},
        {"mapped through another connection, asked through the next client", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Display *owner = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(owner);
        // Deliberately a different size from the next pixmap, so an answer left over from this one
        // would show in the width, height and stride.
        Pixmap old = XCreatePixmap(owner, DefaultRootWindow(owner), 32, 8, 24);
        XSync(owner, False);
        const Mapping first = Map(old, c.mappedThroughOwner ? owner : dpy);
        ASSERT_EQ(first.status, kwvSTATUS_OK);
        XCloseDisplay(owner);  // the pixmap goes with its owner; the mapping stays

        // Opened only after the owner has closed, because that is what lets the server hand the
        // same range of ids to this connection.
        Display *next = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(next);
        Pixmap again = XCreatePixmap(next, DefaultRootWindow(next), 64, 40, 24);
        XSync(next, False);
        // The whole case rests on the two ids being equal. With different ids the stale record
        // would never be consulted and the checks below would prove nothing.
        ASSERT_EQ(again, old) << "the closed connection's ids go to the next one";
        const Mapping m = Map(again, c.askedThroughNext ? next : dpy);
        ASSERT_EQ(m.status, kwvSTATUS_OK);
        EXPECT_EQ(m.gpu, ServerGpuAddress(again)) << "the new pixmap's memory";
        // Returning the old address would hand the caller the memory of a pixmap that no longer
        // exists.
        EXPECT_NE(m.gpu, first.gpu);
        EXPECT_EQ(m.stride, kwtINT(server->Zel(std::uint32_t(again))->stride));
        kwtINT w = 0, h = 0;
        ASSERT_EQ(kwoOS_GetPixmapInfo(dpy, again, &w, &h, nullptr, nullptr, nullptr), kwvSTATUS_OK);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 40);
        // The stale record is replaced, not kept beside the new one. A count of 2 would mean that
        // the old node could no longer be given back by an unmap of this id.
        EXPECT_EQ(orbemu::LiveHandles(), 1u) << "the old mapping's node was given back";
        EXPECT_EQ(orbemu::LockedHandles(), 1u);
        // One mapping for the pixmap, whichever connection to its server asks.
        EXPECT_EQ(Map(again, c.askedThroughNext ? dpy : next).gpu, m.gpu);
        EXPECT_EQ(MappedList(), std::vector<Drawable>{again});
        EXPECT_EQ(Unmap(again, c.askedThroughNext ? dpy : next), kwvSTATUS_OK);
        EXPECT_EQ(orbemu::LiveHandles(), 0u);
        XFreePixmap(next, again);
        XCloseDisplay(next);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Two X servers in one process give out the same ids: each pixmap has a
// mapping of its own, and unmapping one leaves the other.
TEST_F(PixmapMapTest, PixmapsOfTwoServersWithOneIdAreMappedApart) {
    Pixmap first = Make(20, 10);
    const Mapping one = Map(first);
    ASSERT_EQ(one.status, kwvSTATUS_OK);

    // Runs in the same process as the fixture's server, so both servers' pixmaps share one mapped
    // list and one HAL.
    emux::XServer second(Platform());
    // Connections to the second server, until one is given the fixture's
    // ids, then pixmaps until one has the id mapped on the first.
    std::vector<Display *> connections;
    Display *other = nullptr;
    for (int i = 0; i < 8 && !other; ++i) {
        Display *d = XOpenDisplay(second.DisplayName().c_str());
        ASSERT_TRUE(d);
        connections.push_back(d);
        // Xlib builds the ids of a connection from its resource_base, so an equal base is needed
        // before any pixmap id can match. Connections that do not match stay open, so that the
        // next one is given a different base.
        if (d->resource_base == dpy->resource_base) other = d;
    }
    ASSERT_TRUE(other) << "no connection to the second server got the first's ids";
    Pixmap twin = 0;
    // Creates pixmaps until the id matches, at most 64. Those made on the way are not freed one by
    // one and go when their connection closes.
    for (int i = 0; i < 64 && twin != first; ++i) twin = XCreatePixmap(other, DefaultRootWindow(other), 40, 30, 24);
    XSync(other, False);
    ASSERT_EQ(twin, first);

    const Cost before = Spent();
    const Mapping two = Map(twin, other);
    ASSERT_EQ(two.status, kwvSTATUS_OK);
    const auto zel = second.Zel(std::uint32_t(twin));
    ASSERT_TRUE(zel);
    EXPECT_EQ(two.gpu, reinterpret_cast<kwtPOINTER>(std::uintptr_t{orbemu::VideoMemoryGpuAddress(zel->nodeName)}));
    EXPECT_NE(two.gpu, one.gpu);
    // DrawableInfo is 0 because Spent reads the request log of the fixture's server only. The
    // import and the lock show up because the HAL counters cover the whole process.
    EXPECT_EQ(Delta(Spent(), before), (Cost{0, 1, 1, 0, 0})) << "mapped afresh (asked of the second server)";
    EXPECT_EQ(orbemu::LockedHandles(), 2u);

    // The connection is needed here: two records hold this id, and only the server behind the
    // display tells them apart.
    EXPECT_EQ(Unmap(twin, other), kwvSTATUS_OK);
    EXPECT_EQ(Map(first).gpu, one.gpu) << "the first server's pixmap is still mapped";
    EXPECT_TRUE(ServerNodeLocked(first));
    EXPECT_EQ(orbemu::LockedHandles(), 1u);
    // Needs no display, because by now only one record with this id is left.
    EXPECT_EQ(Unmap(first), kwvSTATUS_OK);
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    // Closed while the second server is still running, which it does until its variable goes out
    // of scope at the end of the test.
    for (Display *d : connections) XCloseDisplay(d);
}

// One X server reached at two addresses, its local socket and TCP on the
// loopback, is one server: a pixmap mapped through one connection is
// answered from that mapping through the other, and an unmap through either
// gives the node back with the one mapping that holds it.
TEST_F(PixmapMapTest, OneServerAtTwoAddressesMapsAPixmapOnce) {
    Display *tcp = XOpenDisplay(server->TcpDisplayName().c_str());
    ASSERT_TRUE(tcp) << "cannot connect to " << server->TcpDisplayName();
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    ASSERT_EQ(getpeername(ConnectionNumber(dpy), reinterpret_cast<sockaddr *>(&local), &localLength), 0);
    ASSERT_EQ(getpeername(ConnectionNumber(tcp), reinterpret_cast<sockaddr *>(&remote), &remoteLength), 0);
    // Makes sure that the two connections really reach the server in different ways. With one
    // address family for both, the test would pass without trying anything.
    ASSERT_NE(local.ss_family, remote.ss_family) << "two addresses of the server";
    struct Case {
        const char *name;
        bool mappedOverTcp, unmappedOverTcp;
    } cases[] = {
        {"mapped through the local socket, unmapped over TCP", false, true},
        {"mapped over TCP, unmapped through the local socket", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap p = Make(24, 12);
        // The other connection is the one that did not map. It repeats the query and does the last
        // unmap, so both connections take both parts over the two cases.
        Display *mapper = c.mappedOverTcp ? tcp : dpy, *other = c.mappedOverTcp ? dpy : tcp;
        const Mapping first = Map(p, mapper);
        ASSERT_EQ(first.status, kwvSTATUS_OK);
        ASSERT_EQ(first.gpu, ServerGpuAddress(p));

        const Cost before = Spent();
        const Mapping second = Map(p, other);
        EXPECT_EQ(second.status, kwvSTATUS_OK);
        EXPECT_EQ(second.gpu, first.gpu);
        EXPECT_EQ(Delta(Spent(), before), (Cost{1, 0, 0, 0, 0})) << "answered from the mapping, once its id is checked";
        EXPECT_EQ(MappedList(), std::vector<Drawable>{p});
        EXPECT_EQ(orbemu::LiveHandles(), 1u);

        // The two cases unmap through the connection that did not make the mapping. A record kept
        // per connection would survive this and go on handing out unlocked memory.
        EXPECT_EQ(Unmap(p, c.unmappedOverTcp ? tcp : dpy), kwvSTATUS_OK);
        EXPECT_FALSE(ServerNodeLocked(p));
        EXPECT_TRUE(MappedList().empty()) << "no mapping hands out memory its unmap unlocked";
        EXPECT_EQ(orbemu::LiveHandles(), 0u);
        const Cost again = Spent();
        EXPECT_EQ(Map(p, mapper).gpu, first.gpu);
        // The full cost of a first mapping shows that the mapper's connection held no record of
        // its own after the unmap through the other one.
        EXPECT_EQ(Delta(Spent(), again), (Cost{1, 1, 1, 0, 0})) << "mapped afresh";
        EXPECT_EQ(Unmap(p, other), kwvSTATUS_OK);
        EXPECT_EQ(orbemu::LockedHandles(), 0u);
        XFreePixmap(dpy, p);
    }
    XCloseDisplay(tcp);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// A depth without a format refuses the extended query; a mapping the caller
// made before stays, as it was.
TEST_F(PixmapMapTest, ARefusedDepthKeepsAMappingMadeBefore) {
    // Depth 8 has no surface format, yet the plain query maps it. That is how a mapping can exist
    // before the extended query refuses the pixmap.
    Pixmap p = Make(12, 12, 8);
    const Mapping m = Map(p);
    ASSERT_EQ(m.status, kwvSTATUS_OK);
    kwtINT bpp = 0;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    EXPECT_EQ(kwoOS_GetPixmapInfoEx(dpy, p, nullptr, nullptr, &bpp, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(bpp, 8);
    // The refusal undoes only a mapping that the extended query made itself. One that was there
    // before belongs to the caller and must keep its record, its lock and its address.
    EXPECT_EQ(MappedList(), std::vector<Drawable>{p});
    EXPECT_TRUE(ServerNodeLocked(p));
    EXPECT_EQ(Map(p).gpu, m.gpu);
    EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
}

// On a server without zelext a mapping fails with Xlib's report of the
// missing extension, one per call: through the application's extension
// error handler when it has one, else as libXext's line on standard error.
// The library itself writes nothing there for it.
std::vector<std::string> missingReports;
// Installed as the extension error handler of Xext. It copies the extension's name into a list
// shared by the whole test, which is why each case clears the list first.
int RecordMissing(Display *, _Xconst char *name, _Xconst char *) {
    missingReports.emplace_back(name);
    return 0;
}

TEST_F(PixmapMapTest, WithoutZelextEachMappingIsReportedOnceAsAMissingExtension) {
    server->SetExtensionAvailable(Extension::Zelext, false);
    Display *plain = XOpenDisplay(server->DisplayName().c_str());  // presence is looked up per connection
    ASSERT_TRUE(plain);
    Pixmap p = XCreatePixmap(plain, DefaultRootWindow(plain), 8, 8, 24);
    XSync(plain, False);
    struct Case {
        const char *name;
        bool applicationHandler;
        // The start of the line libXext prints, without the display name that follows. It is
        // searched for only in the case without an application handler.
        const char *standardError;
    } cases[] = {
        {"the application's handler", true, ""},
        {"libXext's own", false, "Xlib:  extension \"zelext\" missing on display"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        missingReports.clear();
        // A null handler brings back libXext's own, which prints to standard error. The previous
        // handler is kept and put back, since the setting holds for the whole process.
        XextErrorHandler previous = XSetExtensionErrorHandler(c.applicationHandler ? RecordMissing : nullptr);
        testing::internal::CaptureStderr();
        // Two calls, so that a report made only the first time would be noticed: both the
        // handler's list and the printed lines are expected to count 2.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(Map(p, plain).status, kwvSTATUS_INVALID_ARGUMENT);
        const std::string written = testing::internal::GetCapturedStderr();
        XSetExtensionErrorHandler(previous);
        if (c.applicationHandler) {
            EXPECT_EQ(missingReports, (std::vector<std::string>{"zelext", "zelext"}));
            EXPECT_EQ(written, "");
        } else {
            EXPECT_TRUE(missingReports.empty());
            std::size_t lines = 0;
            // Counts the matches by searching on from one character after the start of the last
            // one, until find reports none.
            for (std::size_t at = 0; (at = written.find(c.standardError, at)) != std::string::npos; ++at) ++lines;
            EXPECT_EQ(lines, 2u) << written;
            // Two reports and two line ends in total, so the library has added no line of its own.
            EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << "nothing else: " << written;
        }
    }
    EXPECT_TRUE(MappedList().empty());
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    XFreePixmap(plain, p);
    XCloseDisplay(plain);
    server->SetExtensionAvailable(Extension::Zelext, true);
}

// A HAL that leaves unlocks pending until the GPU has passed the work
// queued before them: a handle that goes after its unlock lives until the
// unlock has passed, and a lock left behind is taken over, so the pixmap
// maps again at once and its unmap leaves the node unlocked.
TEST_F(PixmapMapTest, UnlocksTheHalLeavesPendingPassBeforeTheirHandleGoes) {
    // With asyncUnlock the HAL may leave an unlock pending instead of carrying it out at once, so
    // a release or a new lock can meet a node that still counts as locked.
    auto settings = orbemu::GetSettings();
    settings.asyncUnlock = true;
    orbemu::SetSettings(settings);
    enum class Before { Unmapped, IdNamesOtherMemory, LockLeftBehind };
    struct Case {
        const char *name;
        Before before;
        // Counted from just before the second mapping, so what prepared the case is left out.
        // After a plain unmap it is the cost of a first mapping: the earlier unlock has already
        // passed and needs no retry.
        Cost cost;  // of the mapping after it
    } cases[] = {
        {"mapped again after its unmap", Before::Unmapped, {1, 1, 1, 0, 0}},
        // The old mapping's unlock is asked (left pending), then carried out
        // by its event, and its release follows.
        {"mapped afresh once its id names other memory", Before::IdNamesOtherMemory, {2, 1, 1, 2, 1}},
        {"mapped over a lock left behind on its node", Before::LockLeftBehind, {1, 1, 2, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pixmap p = Make(32, 16);
        kwtUINT32 leftBehind = 0;  // a handle of an earlier holder that never unlocked
        if (c.before == Before::LockLeftBehind) {
            kwtINT stride = 0;
            // Plays the earlier holder by calling the library's inner steps directly: this one
            // yields a handle to the pixmap's node and the next locks it. Nothing is added to the
            // mapped list, so the mapping below knows nothing of that lock.
            ASSERT_EQ(_getPixmapDrawableInfo(dpy, p, &leftBehind, &stride), kwvSTATUS_OK);
            kwtUINT32 address = 0;
            kwtPOINTER memory = nullptr;
            ASSERT_EQ(_LockVideoNode(leftBehind, &address, &memory), kwvSTATUS_OK);
        } else {
            ASSERT_EQ(Map(p).status, kwvSTATUS_OK);
        }
        if (c.before == Before::Unmapped) {
            ASSERT_EQ(Unmap(p), kwvSTATUS_OK);
        }
        // Makes the check of the existing mapping see node 0, so the library drops that mapping
        // and makes a new one on the same node, whose old unlock may still be pending.
        if (c.before == Before::IdNamesOtherMemory)
            server->Script(Extension::Zelext, kZelDrawableInfo, ScriptedReply(DrawableInfoReply(256, 0)));

        const Cost before = Spent();
        const Mapping m = Map(p);
        EXPECT_EQ(m.status, kwvSTATUS_OK);
        EXPECT_EQ(m.gpu, ServerGpuAddress(p));
        EXPECT_EQ(Delta(Spent(), before), c.cost);
        EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
        // Also 1 where a lock was left behind: two handles to the node are alive then, but the
        // lock has passed from the old one to the mapping's.
        EXPECT_EQ(orbemu::LockedHandles(), 1u);

        EXPECT_EQ(Unmap(p), kwvSTATUS_OK);
        // The unmap releases only the handle of its own mapping. The one made by hand above has to
        // be freed here, or the live count below would not reach 0.
        if (leftBehind) _FreeVideoNode(leftBehind);
        EXPECT_FALSE(ServerNodeLocked(p)) << "the unmap's unlock has passed";
        EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
        EXPECT_EQ(orbemu::LiveHandles(), 0u);
        XFreePixmap(dpy, p);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Repeats mapping and unmapping often enough that a handle or lock lost in one cycle would show in
// the totals.
TEST_F(PixmapMapTest, ManyMapAndUnmapCyclesLeaveTheHalWhereItWas) {
    Pixmap ps[3] = {Make(16, 16, 16), Make(100, 7), Make(33, 33, 32)};
    const std::size_t live = orbemu::LiveHandles(), locked = orbemu::LockedHandles();
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        for (Pixmap p : ps) ASSERT_EQ(Map(p).status, kwvSTATUS_OK);
        ASSERT_EQ(orbemu::LockedHandles(), locked + 3);
        // Unmapped in varying order: head, middle or tail first.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(Unmap(ps[(i + k) % 3]), kwvSTATUS_OK);
        // The unmap order rotates with the cycle: for i = 1 it is the second, the third, then the
        // first. Whatever the order, the list has to be empty before the next cycle starts.
        ASSERT_TRUE(MappedList().empty());
    }
    EXPECT_EQ(orbemu::LiveHandles(), live);
    EXPECT_EQ(orbemu::LockedHandles(), locked);
    // Three pixmaps over 100 cycles make 300 of each kind of work. More would mean a repeated lock
    // or import, fewer a mapping answered from a record that should have gone.
    EXPECT_EQ(Spent(), (Cost{3 * kCycles, 3 * kCycles, 3 * kCycles, 3 * kCycles, 3 * kCycles}));
    for (Pixmap p : ps) EXPECT_FALSE(ServerNodeLocked(p));
}

}  // namespace

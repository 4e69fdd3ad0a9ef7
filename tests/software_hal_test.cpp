// The software HAL behaves like a GPU: copies go through GPU addresses, are
// carried out at commit, and land exactly where the addresses say; video
// memory is one for all processes and is freed once nobody holds it.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "hal_fixture.h"

namespace {

using orbemu::Op;

// Drives the emulated surface and HAL calls and checks the outcome through the state that the
// orbemu helpers expose. Most copy tests follow one path: memory is imported as a name and a node,
// Wrap locks it and builds a bitmap surface over its addresses, a resolve queues the copy, Commit
// carries it out, and Word reads the result back by name. Later tests fork, because names, GPU
// ranges and pixels are shared between processes while each process has holds of its own. Order
// matters throughout: lock before wrapping, commit before reading, and drop every hold before
// expecting a GPU range to come back.
class SoftwareHalTest : public HalTest {
protected:
    // A bitmap wrapper over locked imported memory, built in the order the
    // backend builds one.
    kwoSURF Wrap(const ImportedMemory &m, kweSURF_FORMAT format, kwtUINT width, kwtUINT height,
                 kwtUINT stride, std::ptrdiff_t offset = 0) {
        kwsHAL_INTERFACE lock{};
        lock.command = kwvHAL_LOCK_VIDEO_MEMORY;
        lock.u.LockVideoMemory.node = m.node;
        // Memory may be wrapped more than once, so the lock is taken just when it isn't held yet.
        // Wrap never unlocks it.
        if (!orbemu::VideoMemoryLocked(m.name)) {
            EXPECT_EQ(kwoHAL_Call(nullptr, &lock), kwvSTATUS_OK);
        }
        auto node = orbemu::Node(m.node);
        kwoSURF surface = nullptr;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a surface can't do. After a failure the remaining calls therefore still run.
        EXPECT_EQ(kwoSURF_ConstructWrapper(nullptr, &surface), kwvSTATUS_OK);
        // The offset goes into both addresses so that they keep naming the same byte. A resolve
        // refuses a wrapper whose CPU pointer and GPU address disagree.
        EXPECT_EQ(kwoSURF_SetBuffer(surface, kwvSURF_BITMAP, format, stride,
                                    static_cast<std::uint8_t *>(node->cpu) + offset,
                                    kwtUINT32(node->gpu + offset)),
                  kwvSTATUS_OK);
        EXPECT_EQ(kwoSURF_SetWindow(surface, 0, 0, width, height), kwvSTATUS_OK);
        return surface;
    }

    // Reads by name, not through the node's CPU view, so it works whatever protection that view
    // has. The offset is in bytes and isn't checked: offset + 4 must stay within the memory.
    static std::uint32_t Word(const ImportedMemory &m, std::size_t offset) {
        std::uint32_t w;
        std::memcpy(&w, orbemu::VideoMemoryBytes(m.name).data() + offset, 4);
        return w;
    }

    // The assertion returns from this helper alone. After a failed commit the calling test goes on
    // to its own checks.
    static void Commit() { ASSERT_EQ(kwoHAL_Commit(nullptr, kwvFALSE), kwvSTATUS_OK); }

    // How a child process that writes one byte through `cpu` ends.
    static int ChildWriting(void *cpu) {
        // The write happens in a forked copy, so a fault ends the child and the test can examine
        // how it died.
        pid_t child = fork();
        if (child == 0) {
            std::signal(SIGSEGV, SIG_DFL);  // no sanitizer report: just the fault
            *static_cast<volatile std::uint8_t *>(cpu) = 0x5a;
            // _exit skips the exit handlers and stream buffers the child inherited from the test
            // program.
            _exit(0);
        }
        int status = 0;
        // With glibc's macros, -1 reads as neither exited nor signalled, so a failed fork or wait
        // can't pass for either outcome the callers look for.
        if (child < 0 || waitpid(child, &status, 0) != child) return -1;
        return status;
    }
};

TEST_F(SoftwareHalTest, ResolveRectLandsPixelsAtTheirAddressesOnlyAtCommit) {
    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 8, 8);
    ASSERT_TRUE(src);
    // Each pixel carries its own coordinates, y in the green byte and x in the blue one: (2, 3)
    // holds 0xff000302. A pixel that lands in the wrong place shows where it came from.
    for (kwtUINT y = 0; y < 8; ++y)
        for (kwtUINT x = 0; x < 8; ++x) orbemu::WritePixel(src, x, y, 0xff000000u | (y << 8) | x);

    constexpr kwtUINT kStride = 64;  // 16 pixels of 4 bytes
    auto m = ImportNew(kStride * 16);
    kwoSURF dst = Wrap(m, kwvSURF_A8R8G8B8, 16, 16, kStride);
    // Two columns and three rows starting at source (1, 2) go to x 3..4 and y 4..6 of the target.
    kwsPOINT from{1, 2}, to{3, 4}, size{2, 3};
    ASSERT_EQ(kwoSURF_ResolveRect(src, dst, &from, &to, &size), kwvSTATUS_OK);
    EXPECT_EQ(orbemu::PendingGpuWork(), 1u);
    // Row 4, column 3 is the first pixel the copy will write, at byte 4 * 64 + 12 = 268.
    EXPECT_EQ(Word(m, 4 * kStride + 3 * 4), 0u) << "nothing moves before the commit";

    Commit();
    for (kwtUINT y = 0; y < 16; ++y)
        for (kwtUINT x = 0; x < 16; ++x) {
            bool inside = x >= 3 && x < 5 && y >= 4 && y < 7;
            // The target lies two to the right of and two below the source, so (4, 6) must hold
            // source pixel (2, 4), 0xff000402. All pixels outside the rectangle must still be
            // zero, which catches a copy that spills over.
            std::uint32_t expected = inside ? 0xff000000u | ((y - 2) << 8) | (x - 2) : 0u;
            ASSERT_EQ(Word(m, y * kStride + x * 4), expected) << x << "," << y;
        }
    EXPECT_EQ(orbemu::ResolvesExecuted(), 1u);
}

TEST_F(SoftwareHalTest, AnOffsetGpuAddressMovesThePixels) {
    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_X8R8G8B8, 4, 4);
    ASSERT_TRUE(orbemu::FillSurface(src, 0xff123456u));
    auto m = ImportNew(4096);
    // A wrapper one row further into the memory: a full resolve starts there.
    kwoSURF dst = Wrap(m, kwvSURF_X8R8G8B8, 4, 4, 16, 16);
    ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
    Commit();
    EXPECT_EQ(Word(m, 0), 0u);
    // The mask drops the top byte, which is padding in X8R8G8B8 and not part of the colour.
    EXPECT_EQ(Word(m, 16) & 0xffffff, 0x123456u);
    // The last pixel of the wrapper's fourth row. With the wrapper starting at byte 16, that is
    // row 4 of the memory, byte 76.
    EXPECT_EQ(Word(m, 4 * 16 + 12) & 0xffffff, 0x123456u);
}

TEST_F(SoftwareHalTest, ResolvesWithBadAddressesFail) {
    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 4, 4);
    auto m = ImportNew(4096);
    auto node = orbemu::Node(m.node);
    // The third case starts 16 bytes before the end of the memory. Its first 16-byte row fits and
    // the other three don't, so checking the start address alone would let it through.
    struct Case {
        const char *what;
        void *cpu;
        kwtUINT32 gpu;
        kwtUINT width;
    } cases[] = {
        {"CPU pointer of another GPU address", node->cpu, node->gpu + 4096 * 16, 4},
        {"GPU address outside every mapping", nullptr, 0xfff00000u, 4},
        {"block running past the end of the memory", nullptr, node->gpu + 4096 - 16, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kwoSURF dst = nullptr;
        ASSERT_EQ(kwoSURF_ConstructWrapper(nullptr, &dst), kwvSTATUS_OK);
        // Setting the buffer accepts even these addresses; the refusal is expected from the
        // resolve below.
        ASSERT_EQ(kwoSURF_SetBuffer(dst, kwvSURF_BITMAP, kwvSURF_A8R8G8B8, 16, c.cpu, c.gpu), kwvSTATUS_OK);
        ASSERT_EQ(kwoSURF_SetWindow(dst, 0, 0, c.width, 4), kwvSTATUS_OK);
        EXPECT_LT(kwoSURF_Resolve(src, dst), 0);
        EXPECT_EQ(kwoSURF_Destroy(dst), kwvSTATUS_OK);
    }
    // A refused resolve must leave nothing queued, or a later commit would carry it out.
    EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
}

TEST_F(SoftwareHalTest, MemoryReleasedBeforeTheCommitIsAGpuFault) {
    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 4, 4);
    auto m = ImportNew(4096);
    kwoSURF dst = Wrap(m, kwvSURF_A8R8G8B8, 4, 4, 16);
    ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
    ASSERT_EQ(kwoSURF_Destroy(dst), kwvSTATUS_OK);  // a queued copy outlives its wrapper
    // Two holds keep the memory alive, the name's and the imported node's. Both must go before the
    // commit, since either one would keep the copy's target valid.
    orbemu::DestroyVideoMemory(m.name);
    kwsHAL_INTERFACE release{};
    release.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    release.u.ReleaseVideoMemory.node = m.node;
    ASSERT_EQ(kwoHAL_Call(nullptr, &release), kwvSTATUS_OK);
    // The commit itself still succeeds. The fault shows in the counter, and the copy doesn't count
    // as executed.
    Commit();
    EXPECT_EQ(orbemu::GpuFaults(), 1u);
    EXPECT_EQ(orbemu::ResolvesExecuted(), 0u);
}

TEST_F(SoftwareHalTest, ResolveConvertsBetweenFormats) {
    // Narrowing drops the low bits and widening repeats the high ones. For R5G6B5, red 0x0f
    // becomes 1 and reads back as 0x08, blue 0x17 becomes 2 and reads back as 0x10, while green
    // 0xc3 becomes 48 and reads back as 0xc3. Alpha reads as 0xff whenever either format lacks it.
    struct Case {
        kweSURF_FORMAT from, to;
        std::uint32_t written, read;  // A8R8G8B8 as written to the source, read from the target
    } cases[] = {
        {kwvSURF_A8R8G8B8, kwvSURF_A8R8G8B8, 0x80123456u, 0x80123456u},
        {kwvSURF_A8R8G8B8, kwvSURF_X8R8G8B8, 0x80123456u, 0xff123456u},
        {kwvSURF_X8R8G8B8, kwvSURF_A8R8G8B8, 0x00123456u, 0xff123456u},
        {kwvSURF_R5G6B5, kwvSURF_A8R8G8B8, 0xffff0000u, 0xffff0000u},
        {kwvSURF_R5G6B5, kwvSURF_X8R8G8B8, 0xff08ff10u, 0xff08ff10u},
        {kwvSURF_A8R8G8B8, kwvSURF_R5G6B5, 0xff0fff17u, 0xff08ff10u},
        {kwvSURF_X8R8G8B8, kwvSURF_R5G6B5, 0xff00c300u, 0xff00c300u},
        {kwvSURF_R5G6B5, kwvSURF_R5G6B5, 0xff8410ffu, 0xff8410ffu},
        {kwvSURF_A1R5G5B5, kwvSURF_X1R5G5B5, 0x00ff0000u, 0xffff0000u},
        {kwvSURF_X4R4G4B4, kwvSURF_A4R4G4B4, 0x00112233u, 0xff112233u},
        {kwvSURF_A8B8G8R8, kwvSURF_X8B8G8R8, 0x80123456u, 0xff123456u},
        {kwvSURF_A8B8G8R8, kwvSURF_A8R8G8B8, 0x80123456u, 0x80123456u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, c.from, 3, 2);
        kwoSURF dst = orbemu::CreateSurface(kwvSURF_BITMAP, c.to, 3, 2);
        ASSERT_TRUE(src && dst);
        ASSERT_TRUE(orbemu::FillSurface(src, c.written));
        ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
        Commit();
        // The last pixel is read, so the copy must have reached the end of both rows and columns.
        // No case expects 0, so an unreadable pixel fails too.
        EXPECT_EQ(orbemu::ReadPixel(dst, 2, 1).value_or(0), c.read);
    }
}

// Whatever the padding bits of a source without alpha hold, the target's
// alpha comes out opaque.
TEST_F(SoftwareHalTest, AResolveFromAFormatWithoutAlphaGivesOpaquePixels) {
    // The narrow words expand by repeating bits: 0x0123 holds the digits 1, 2, 3 and reads as
    // 0x112233, and 0x7c00 has all five red bits set and reads as 0xff0000. The padding bits are
    // zero in each case, which would come out transparent if they were copied as alpha.
    struct Case {
        kweSURF_FORMAT from, to;
        std::uint32_t stored, read;  // the source's word as stored; A8R8G8B8 read from the target
    } cases[] = {
        {kwvSURF_X8R8G8B8, kwvSURF_A8R8G8B8, 0x00123456u, 0xff123456u},
        {kwvSURF_X4R4G4B4, kwvSURF_A4R4G4B4, 0x0123u, 0xff112233u},
        {kwvSURF_X1R5G5B5, kwvSURF_A1R5G5B5, 0x7c00u, 0xffff0000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, c.from, 2, 1);
        kwoSURF dst = orbemu::CreateSurface(kwvSURF_BITMAP, c.to, 2, 1);
        ASSERT_TRUE(src && dst);
        auto info = orbemu::Describe(src);
        // Stores the raw word in the second pixel, bypassing the pixel writer, so the padding bits
        // are exactly those given. For the 16-bit formats this copies the low half of the word,
        // which relies on a little-endian host.
        std::memcpy(static_cast<std::uint8_t *>(info->cpu) + orbemu::BytesPerPixel(c.from), &c.stored,
                    orbemu::BytesPerPixel(c.from));
        ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
        Commit();
        EXPECT_EQ(orbemu::ReadPixel(dst, 1, 0).value_or(0), c.read);
    }
}

TEST_F(SoftwareHalTest, OppositeOrientationsFlipTheRows) {
    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 2, 3);
    for (kwtUINT y = 0; y < 3; ++y) orbemu::WritePixel(src, 0, y, 0xff000000u + y);
    // Set after the rows are written, so the stored rows stay where they are and the source alone
    // changes orientation. Target row 0 then receives source row 2, 0xff000002.
    ASSERT_EQ(kwoSURF_SetOrientation(src, kwvORIENTATION_BOTTOM_TOP), kwvSTATUS_OK);
    kwoSURF dst = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, 2, 3);
    ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
    Commit();
    for (kwtUINT y = 0; y < 3; ++y) EXPECT_EQ(orbemu::ReadPixel(dst, 0, y), 0xff000000u + (2 - y));
}

TEST_F(SoftwareHalTest, SurfacesReportAlignedSizesAndFormats) {
    kwoSURF target = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_R5G6B5, 13, 7);
    kwtUINT w = 0, h = 0;
    kwtINT stride = 0;
    ASSERT_EQ(kwoSURF_GetAlignedSize(target, &w, &h, &stride), kwvSTATUS_OK);
    // 13 by 7 becomes 16 by 8, and 16 pixels of 2 bytes give the stride of 32.
    EXPECT_EQ(w, 16u) << "odd widths are padded";
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(stride, 32);
    // Each output is optional; passing none of them is still a success.
    EXPECT_EQ(kwoSURF_GetAlignedSize(target, nullptr, nullptr, nullptr), kwvSTATUS_OK);
    kweSURF_TYPE type;
    kweSURF_FORMAT format;
    ASSERT_EQ(kwoSURF_GetFormat(target, &type, &format), kwvSTATUS_OK);
    EXPECT_EQ(type, kwvSURF_RENDER_TARGET);
    EXPECT_EQ(format, kwvSURF_R5G6B5);

    auto m = ImportNew(4096);
    kwoSURF wrapper = Wrap(m, kwvSURF_X8R8G8B8, 13, 7, 52);
    ASSERT_EQ(kwoSURF_GetAlignedSize(wrapper, &w, &h, &stride), kwvSTATUS_OK);
    // A wrapper describes memory laid out by someone else, so its width isn't padded and its
    // stride stays the given 13 * 4 = 52.
    EXPECT_EQ(w, 13u);
    EXPECT_EQ(stride, 52);
    EXPECT_EQ(orbemu::LiveWrappers(), 1u);
    EXPECT_EQ(kwoSURF_Destroy(wrapper), kwvSTATUS_OK);
    EXPECT_EQ(orbemu::LiveWrappers(), 0u);
    EXPECT_EQ(orbemu::VideoMemoryBytes(m.name).size(), 4096u) << "a wrapper's memory stays";
}

// The backend keeps the direct mode's wrapper for the process, across the
// tests' resets: the surface a test makes next must not answer to it, or
// the wrapper's destruction takes the test's render target with it.
TEST_F(SoftwareHalTest, AHandleKeptAcrossAResetNamesNoLaterSurface) {
    kwoSURF kept = nullptr;
    ASSERT_EQ(kwoSURF_ConstructWrapper(nullptr, &kept), kwvSTATUS_OK);
    orbemu::Reset();
    kwoSURF later = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 4, 4);
    ASSERT_TRUE(later);
    EXPECT_NE(later, kept);
    // The stale handle is reported as invalid, and `later` must still be there afterwards.
    EXPECT_EQ(kwoSURF_Destroy(kept), kwvSTATUS_INVALID_OBJECT);
    EXPECT_TRUE(orbemu::Describe(later));
}

TEST_F(SoftwareHalTest, ImportsCountReferencesAndFailuresWriteNodeZero) {
    auto m = ImportNew(4096);
    // A value that isn't zero beforehand, so that reading 0 afterwards proves the failed call
    // wrote it.
    kwtUINT32 node = 77;
    EXPECT_LT(kwoHAL_ImportVideoMemory(m.name + 100, &node), 0);
    EXPECT_EQ(node, 0u);
    node = 77;
    // The name is valid this time; the injected failure is what makes the import fail.
    orbemu::FailNext(Op::Import, kwvSTATUS_OUT_OF_RESOURCES);
    EXPECT_LT(kwoHAL_ImportVideoMemory(m.name, &node), 0);
    EXPECT_EQ(node, 0u);
    // Still the one reference from ImportNew: neither failed import added to it.
    EXPECT_EQ(orbemu::Node(m.node)->refs, 1);
}

TEST_F(SoftwareHalTest, VideoMemoryIsSharedWithAForkedProcess) {
    auto m = ImportNew(4096);
    auto *cpu = static_cast<std::uint8_t *>(orbemu::Node(m.node)->cpu);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Written through the pointer inherited over the fork. The parent sees the byte only if
        // the mapping is shared; a private one would be copied on this write.
        cpu[10] = 0x42;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(orbemu::VideoMemoryBytes(m.name)[10], 0x42);
}

// What this process holds: open descriptors, and mappings of video memory
// (the allocator's own mappings come and go under the sanitizers).
struct Holdings {
    std::size_t descriptors = 0, mappings = 0;
    bool operator==(const Holdings &) const = default;
};

Holdings Held() {
    Holdings h;
    // The count includes the directory's own descriptor and the entries for "." and "..". They are
    // there on every call, so the difference between two counts is what means something.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++h.descriptors;
        closedir(dir);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) h.mappings += line.find("orb-video-memory") != std::string::npos;
    return h;
}

// Import, lock, read the first word through the CPU pointer, unlock and
// release; the word read, or nullopt when a step failed.
std::optional<std::uint32_t> ImportAndRead(kwtUINT32 name) {
    kwtUINT32 node = 0;
    if (kwoHAL_ImportVideoMemory(name, &node) != kwvSTATUS_OK) return std::nullopt;
    kwsHAL_INTERFACE r{};
    r.command = kwvHAL_LOCK_VIDEO_MEMORY;
    r.u.LockVideoMemory.node = node;
    std::optional<std::uint32_t> word;
    // The lock must also report the same GPU address the name has. On a mismatch the word stays
    // empty, but the unlock and release below still run so that no hold is left.
    if (kwoHAL_Call(nullptr, &r) == kwvSTATUS_OK && r.u.LockVideoMemory.address == orbemu::VideoMemoryGpuAddress(name)) {
        word.emplace();
        std::memcpy(&*word, reinterpret_cast<void *>(std::uintptr_t(r.u.LockVideoMemory.memory)), 4);
    }
    // The commands share one union, so it is cleared before each to keep the lock's results out of
    // the next request.
    r = kwsHAL_INTERFACE{};
    r.command = kwvHAL_UNLOCK_VIDEO_MEMORY;
    r.u.UnlockVideoMemory.node = node;
    // The unlock goes through the device control entry, with one structure as both input and
    // output, so that route is covered besides kwoHAL_Call.
    if (kwoOS_DeviceControl(nullptr, kwvHAL_IOCTL_CODE, &r, sizeof r, &r, sizeof r) != kwvSTATUS_OK) word.reset();
    r = kwsHAL_INTERFACE{};
    r.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    r.u.ReleaseVideoMemory.node = node;
    if (kwoHAL_Call(nullptr, &r) != kwvSTATUS_OK) word.reset();
    return word;
}

// One process creates a name after the fork and fills it; the other
// imports it, finds the pixels, and after its release holds nothing of it.
// The creator destroys the name meanwhile: the importer's hold keeps it.
TEST_F(SoftwareHalTest, NamesCreatedAfterAForkAreImportableInTheOtherProcessWithTheSamePixels) {
    constexpr std::uint32_t kPixel = 0xff336699u;
    for (bool parentCreates : {true, false}) {
        SCOPED_TRACE(parentCreates ? "the parent creates" : "the child creates");
        // `names` runs from creator to importer and carries the name, then "d" once it is
        // destroyed. `done` runs back and carries "i" once the import was tried. Both are made
        // before the fork so that each process has them.
        int names[2], done[2];
        ASSERT_EQ(pipe(names), 0);
        ASSERT_EQ(pipe(done), 0);
        auto create = [&] {
            kwtUINT32 name = orbemu::CreateVideoMemory(4096);
            auto bytes = orbemu::VideoMemoryBytes(name);
            if (bytes.size() == 4096) std::memcpy(bytes.data(), &kPixel, 4);
            char imported = 0;
            // Blocks until the importer has made its attempt. Destroying the name earlier could
            // free the memory before anyone else held it.
            bool ok = write(names[1], &name, sizeof name) == sizeof name && read(done[0], &imported, 1) == 1;
            orbemu::DestroyVideoMemory(name);
            return ok && bytes.size() == 4096 && write(names[1], "d", 1) == 1;
        };
        auto import = [&] {
            kwtUINT32 name = 0;
            if (read(names[0], &name, sizeof name) != sizeof name) return false;
            Holdings before = Held();
            kwtUINT32 node = 0;
            bool ok = kwoHAL_ImportVideoMemory(name, &node) == kwvSTATUS_OK;
            char destroyed = 0;
            // `ok` stands last so that the exchange takes place even after a failed import;
            // otherwise the creator would wait for its byte forever. The lines below keep the same
            // order so that each step runs.
            ok = write(done[1], "i", 1) == 1 && read(names[0], &destroyed, 1) == 1 && ok;
            kwtUINT32 again = 0;
            // The destroyed name can't be imported anew, although the node taken earlier still
            // reaches the memory.
            ok = kwoHAL_ImportVideoMemory(name, &again) == kwvSTATUS_NOT_FOUND && ok;
            std::optional<std::uint32_t> word;
            if (auto nodeState = orbemu::Node(node))
                std::memcpy(&word.emplace(), nodeState->cpu, 4);  // held past the destroy
            kwsHAL_INTERFACE release{};
            release.command = kwvHAL_RELEASE_VIDEO_MEMORY;
            release.u.ReleaseVideoMemory.node = node;
            ok = kwoHAL_Call(nullptr, &release) == kwvSTATUS_OK && ok;
            // An empty `word` compares unequal to the pixel, so a node that couldn't be found
            // fails here as well.
            return ok && word == kPixel && Held() == before;
        };
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit status and leaves with _exit, so it never runs the
        // rest of the test.
        if (child == 0) _exit((parentCreates ? import() : create()) ? 0 : 1);
        bool ok = parentCreates ? create() : import();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {names[0], names[1], done[0], done[1]}) close(fd);
    }
}

// More forked children hold a node than an allocation has places of its
// own: every one of them is recorded as it is forked, so the memory's GPU
// range stays its own until the last of them lets go, however soon the
// parent lets go of its own hold, and no other memory is put there.
TEST_F(SoftwareHalTest, EveryForkedHolderKeepsTheMemoryWhateverTheirNumber) {
    constexpr int kChildren = 12;
    kwtUINT32 name = orbemu::CreateVideoMemory(4096);
    const kwtUINT32 gpu = orbemu::VideoMemoryGpuAddress(name);
    std::vector<std::unique_ptr<Child>> children;
    int running[2];
    ASSERT_EQ(pipe2(running, O_CLOEXEC), 0);
    for (int i = 0; i < kChildren; ++i) {
        int tell[2];
        ASSERT_EQ(pipe2(tell, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // told to let go: gives up its hold as an owner would, and ends
            char c = 0;
            // The byte on `running` shows that the child got going; it then keeps its hold until a
            // byte arrives or it is killed.
            if (write(running[1], "r", 1) == 1 && read(tell[0], &c, 1) == 1) orbemu::DestroyVideoMemory(name);
            _exit(0);
        }
        close(tell[0]);
        children.push_back(std::make_unique<Child>());
        // From here the Child object owns the process and the pipe end: if an assertion ends the
        // test early, its destructor kills and reaps the child.
        children.back()->pid = pid;
        children.back()->in = tell[1];
    }
    orbemu::DestroyVideoMemory(name);  // this process's hold goes, whether the children ran yet or not
    // Made before any child is known to have run. A hold that each child recorded for itself on
    // starting could come too late for this check.
    kwtUINT32 early = orbemu::CreateVideoMemory(4096);
    EXPECT_NE(orbemu::VideoMemoryGpuAddress(early), gpu) << "the children hold that range from their fork on";
    orbemu::DestroyVideoMemory(early);
    for (int i = 0; i < kChildren; ++i) {  // each runs
        char r = 0;
        // One byte from each of the twelve, so all of them are running and waiting before the
        // first is ended.
        ASSERT_EQ(read(running[0], &r, 1), 1);
    }
    close(running[0]);
    close(running[1]);
    auto letGo = [&](int i) {
        // The child reads a single byte, so the "g" is enough to release it. A wait status of 0
        // means it exited normally with code 0.
        children[i]->WriteLine("go");
        EXPECT_EQ(children[i]->Wait(), 0);
    };
    // These ten die by SIGKILL in their destructors and never give up their holds themselves, so
    // the holds of dead processes must be recovered too.
    for (int i = 0; i < kChildren - 2; ++i) children[i].reset();  // killed
    // The second to last leaves in the orderly way, which leaves exactly one holder for the next
    // check.
    letGo(kChildren - 2);
    kwtUINT32 other = orbemu::CreateVideoMemory(4096);
    EXPECT_NE(orbemu::VideoMemoryGpuAddress(other), gpu) << "the last child holds that range still";

    letGo(kChildren - 1);
    kwtUINT32 again = orbemu::CreateVideoMemory(4096);
    EXPECT_EQ(orbemu::VideoMemoryGpuAddress(again), gpu) << "the range came back with the last holder";
    orbemu::DestroyVideoMemory(other);
    orbemu::DestroyVideoMemory(again);
}

TEST_F(SoftwareHalTest, ChurnOfVideoMemoryLeavesNoDescriptorOrMappingBehind) {
    constexpr int kCycles = 10000;
    kwtUINT32 first = orbemu::CreateVideoMemory(64 * 1024);
    kwtUINT32 firstGpu = orbemu::VideoMemoryGpuAddress(first);
    // One full cycle comes before the baseline, so whatever is set up on first use is already
    // counted in `before`.
    ASSERT_TRUE(ImportAndRead(first));
    orbemu::DestroyVideoMemory(first);
    const Holdings before = Held();
    for (int i = 0; i < kCycles; ++i) {
        kwtUINT32 name = orbemu::CreateVideoMemory(64 * 1024);
        // A range that wasn't given back would push the next allocation to another address, so a
        // leak shows in the very next cycle.
        ASSERT_EQ(orbemu::VideoMemoryGpuAddress(name), firstGpu) << "cycle " << i << ": the GPU range came back";
        ASSERT_TRUE(ImportAndRead(name)) << "cycle " << i;
        orbemu::DestroyVideoMemory(name);
    }
    EXPECT_EQ(Held().descriptors, before.descriptors);
    EXPECT_EQ(Held().mappings, before.mappings);
    // Guards the check above: if the search text matched no mapping at all, 0 would equal 0 and a
    // leak would go unnoticed.
    EXPECT_GT(before.mappings, 0u) << "the registry's own region at least is counted";
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
}

TEST_F(SoftwareHalTest, SystemServices) {
    kweHARDWARE_TYPE type = kwvHARDWARE_INVALID;
    ASSERT_EQ(kwoHAL_GetHardwareType(nullptr, &type), kwvSTATUS_OK);
    EXPECT_NE(type, kwvHARDWARE_VG);
    kwtUINT32 base = 0;
    ASSERT_EQ(kwoOS_GetBaseAddress(nullptr, &base), kwvSTATUS_OK);
    EXPECT_EQ(base, orbemu::GetSettings().baseAddress);

    kwtHANDLE lib = nullptr;
    ASSERT_EQ(kwoOS_LoadLibrary(nullptr, "libm.so.6", &lib), kwvSTATUS_OK);
    EXPECT_TRUE(lib);
    EXPECT_EQ(kwoOS_FreeLibrary(nullptr, lib), kwvSTATUS_OK);
    // Cleared because the first load left a handle here; the failed load must leave it null.
    lib = nullptr;
    EXPECT_LT(kwoOS_LoadLibrary(nullptr, "libnot-there.so", &lib), 0);
    EXPECT_FALSE(lib);
}

TEST_F(SoftwareHalTest, ReadOnlyCpuViewsTakeGpuWritesButFaultOnCpuWrites) {
    auto before = ImportNew(4096);  // imported while views are writable: stays so
    // The current settings are read and one field changed, so the others keep their values.
    auto settings = orbemu::GetSettings();
    settings.readOnlyCpuViews = true;
    orbemu::SetSettings(settings);
    auto m = ImportNew(4096);

    kwoSURF src = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 4, 4);
    ASSERT_TRUE(orbemu::FillSurface(src, 0xff345678u));
    kwoSURF dst = Wrap(m, kwvSURF_A8R8G8B8, 4, 4, 16);
    ASSERT_EQ(kwoSURF_Resolve(src, dst), kwvSTATUS_OK);
    Commit();
    auto *view = static_cast<std::uint8_t *>(orbemu::Node(m.node)->cpu);
    std::uint32_t landed;
    // The last pixel of the 4 by 4 block: row 3 at 16 bytes a row, plus 12, is byte 60.
    std::memcpy(&landed, view + 3 * 16 + 12, 4);
    EXPECT_EQ(landed, 0xff345678u) << "the GPU's pixels, read through the handed-out view";

    int status = ChildWriting(view);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    // The write that faulted changed nothing: the first pixel is still the resolved one.
    EXPECT_EQ(Word(m, 0), 0xff345678u);

    status = ChildWriting(orbemu::Node(before.node)->cpu);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The child's byte is visible here because the view is shared, which shows that the write
    // really reached the memory.
    EXPECT_EQ(orbemu::VideoMemoryBytes(before.name)[0], 0x5a);
}

}  // namespace

// The emulated DRM device as a libdrm client sees it: descriptors opened by
// bus id, magics the X server authenticates (from clients in other
// processes too, which import the HAL's video memory as well), maps whose
// bytes are shared with their owners, the HAL told about GPU views, faults
// and resets.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device_client.h"
#include "drm_fixture.h"

namespace {

using emudrm::Step;

// Drives the emulated DRM device through libdrm's calls and checks the outcome against what the
// emudrm and orbemu functions report and against the bytes in the files and memory behind the
// maps. The fixture supplies patterned files to map and can tell whether an address still belongs
// to the shared area. Clients in other processes run RunDeviceClient and talk over two pipes in a
// fixed order: magic, word of authentication, map result, memory name, first pixel. A test has to
// follow that order, or both sides wait for each other.
class DrmDeviceTest : public DrmTest {
protected:
    // Three pages, 12288 bytes. The unaligned map further down ends at 4096 + 172 + 6000 = 10268,
    // still inside the file.
    static constexpr std::size_t kFileBytes = 3 * 4096;

    // files_ is emptied because one test calls TearDown itself and gtest calls it again
    // afterwards: closing the same numbers twice could close a descriptor opened in between.
    void TearDown() override {
        for (int fd : files_) close(fd);
        files_.clear();
        DrmTest::TearDown();
    }

    // A file standing in for Xvfb's screen file, byte i holding (i * 7) & 0xff.
    int PatternFile() {
        int fd = memfd_create("screen", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::vector<std::uint8_t> bytes(kFileBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        // The fixture owns the descriptor from here on, so callers use it without closing it.
        files_.push_back(fd);
        return fd;
    }

    // Reads through the descriptor and not through a mapping, which shows whether a write made in
    // a mapping reached the file.
    static std::uint8_t FileByte(int fd, std::size_t offset) {
        std::uint8_t b = 0;
        EXPECT_EQ(pread(fd, &b, 1, off_t(offset)), 1);
        return b;
    }

    // Whether `p` lies in a mapping of the device's shared area (memory the
    // allocator maps later at the same address is not).
    static bool Mapped(const void *p) {
        std::ifstream maps("/proc/self/maps");
        auto at = reinterpret_cast<std::uintptr_t>(p);
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::string rest;
        // A line starts with "start-end": both numbers are read as hexadecimal, dash takes the
        // sign between them, and getline takes the rest with the mapping's name. Ranges do not
        // overlap, so the first one that holds the address settles the answer.
        while (maps >> std::hex >> start >> dash >> end && std::getline(maps, rest))
            if (at >= start && at < end) return rest.find("orb-drm-shared-area") != std::string::npos;
        return false;
    }

    // Placed in the output pointer before a drmMap that should fail: finding it there afterwards
    // shows that the call left the output alone. It is only compared, not dereferenced.
    static void *const kUntouched;

private:
    std::vector<int> files_;
};

// Defined outside the class because a reinterpret_cast is not a constant expression, so the member
// cannot be constexpr.
void *const DrmDeviceTest::kUntouched = reinterpret_cast<void *>(0x1234);

TEST_F(DrmDeviceTest, ProgramsLinkingTheDeviceFirstReachItThroughLibdrmsNames) {
    // RTLD_DEFAULT searches the loaded libraries in their order, as the program's own calls do,
    // and dladdr then tells which library the function found lies in.
    void *resolved = dlsym(RTLD_DEFAULT, "drmOpen");
    Dl_info info{};
    ASSERT_TRUE(resolved && dladdr(resolved, &info));
    EXPECT_NE(std::string(info.dli_fname).find("libORBemu_drm.so"), std::string::npos) << info.dli_fname;

    // RTLD_NOLOAD gives a handle only if the library is loaded already. Looking drmOpen up through
    // that handle finds libdrm's own function, which must differ from the one the program reaches.
    // The handle counts as a reference, which dlclose gives back.
    void *libdrm = dlopen("libdrm.so.2", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(libdrm) << "the program links the real libdrm too";
    EXPECT_NE(dlsym(libdrm, "drmOpen"), resolved);
    dlclose(libdrm);

    int fd = drmOpen(nullptr, kBusId);
    EXPECT_GE(fd, 0) << "no kernel device answers this bus id";
    EXPECT_EQ(drmClose(fd), 0);
}

TEST_F(DrmDeviceTest, OpensOnlyByTheConfiguredBusId) {
    // The bus id alone decides: a name of null or "orb" changes nothing, a null id is refused even
    // with a name, and an empty configured id does not match an empty request.
    struct Case {
        const char *configured, *name, *busId;
        bool opens;
    } cases[] = {
        {kBusId, nullptr, kBusId, true},
        {kBusId, "orb", kBusId, true},
        {kBusId, nullptr, "PCI:0:3:0", false},
        {kBusId, "orb", nullptr, false},
        {kBusId, nullptr, "", false},
        {"", nullptr, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.configured << " / " << (c.name ? c.name : "null") << " / "
                                          << (c.busId ? c.busId : "null"));
        emudrm::SetBusId(c.configured);
        EXPECT_EQ(emudrm::BusId(), c.configured);
        int fd = drmOpen(c.name, c.busId);
        if (!c.opens) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
            continue;
        }
        ASSERT_GE(fd, 0);
        // F_GETFD fails on a number that is not open in this process, so it tells a real
        // descriptor from an invented number here, and shows below that drmClose really closed it.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a real descriptor";
        EXPECT_EQ(emudrm::OpenDescriptors(), 1u);
        EXPECT_EQ(drmClose(fd), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed with the device";
        EXPECT_LT(drmClose(fd), 0);
        EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
    }
}

TEST_F(DrmDeviceTest, ADescriptorClosedBehindTheDevicesBackIsNoLongerTheDevice) {
    int fd = Open();
    ASSERT_EQ(close(fd), 0);
    int reused = memfd_create("other", MFD_CLOEXEC);  // the lowest free number: the same one
    ASSERT_EQ(reused, fd);
    drm_magic_t magic = 0;
    // The number is the one the device gave out but now belongs to a memfd, so the device must
    // recognise its own open file and not just the number. The same goes for drmClose below, which
    // has to fail without closing the memfd.
    EXPECT_LT(drmGetMagic(reused, &magic), 0);
    EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
    EXPECT_LT(drmClose(reused), 0);
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the other file stays open";
    close(reused);
}

TEST_F(DrmDeviceTest, MagicsAreUniquePerDescriptorAndAuthenticateItOnce) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    int a = Open(), b = Open();
    drm_magic_t ma = 0, mb = 0, again = 0;
    ASSERT_EQ(drmGetMagic(a, &ma), 0);
    ASSERT_EQ(drmGetMagic(b, &mb), 0);
    ASSERT_EQ(drmGetMagic(a, &again), 0);
    EXPECT_NE(ma, 0u);
    EXPECT_NE(mb, 0u);
    EXPECT_NE(ma, mb);
    EXPECT_EQ(again, ma);

    void *address = kUntouched;
    EXPECT_EQ(drmMap(a, kSharedAreaHandle, 4096, &address), -EACCES) << "not authenticated yet";
    EXPECT_EQ(address, kUntouched);
    EXPECT_FALSE(emudrm::Authenticate(0));
    // One more than the larger magic is a number neither descriptor was given. With magics 3 and
    // 4, say, 5 is tried.
    EXPECT_FALSE(emudrm::Authenticate(std::max(ma, mb) + 1));
    EXPECT_FALSE(emudrm::IsAuthenticated(a));

    EXPECT_TRUE(emudrm::Authenticate(ma));
    EXPECT_TRUE(emudrm::IsAuthenticated(a));
    EXPECT_FALSE(emudrm::IsAuthenticated(b));
    EXPECT_FALSE(emudrm::Authenticate(ma)) << "a magic is used up by its authentication";
    ASSERT_EQ(drmMap(a, kSharedAreaHandle, 4096, &address), 0);
    EXPECT_EQ(drmUnmap(address, 4096), 0);

    // b has not been authenticated, so its magic is still waiting to be used at this point.
    // Closing the descriptor must withdraw it, or it could be authenticated with no client behind
    // it.
    ASSERT_EQ(drmClose(b), 0);
    EXPECT_FALSE(emudrm::Authenticate(mb)) << "forgotten with its descriptor";
    EXPECT_FALSE(emudrm::IsAuthenticated(b));
    drm_magic_t untouched = 77;
    EXPECT_LT(drmGetMagic(b, &untouched), 0);
    EXPECT_EQ(untouched, 77u);
}

// The device client (device_client.h) in a forked process, or as a program
// started by exec with `environment` added to this one's; `in` and `out`
// are its ends of two pipes.
pid_t ForkClient(const char *busId, std::uint32_t handle, int in, int out) {
    pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers the child inherited; with
    // exit, output buffered before the fork could appear twice.
    if (pid == 0) _exit(RunDeviceClient(busId, handle, in, out));
    return pid;
}

pid_t ExecClient(std::vector<std::string> environment, const char *busId, std::uint32_t handle, int in, int out,
                 int err = -1) {
    std::vector<std::string> args;
    if (*ORB_TEST_EMULATOR) args.push_back(ORB_TEST_EMULATOR);  // a cross-built client runs under it too
    args.insert(args.end(), {ORB_DEVICE_CLIENT, busId, std::to_string(handle)});
    std::vector<char *> argv, envp;
    // The pointers lead into args and environment, so neither vector may change before the spawn.
    // Both arrays end with a null pointer, which is how posix_spawn finds their end.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The added entries come before the inherited ones: glibc's getenv returns the first match, so
    // they win over a variable of the same name already set in this process.
    for (std::string &e : environment) envp.push_back(e.data());
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are made close-on-exec, but the duplicates on the standard numbers are not. The
    // client thus keeps its ends only as standard input and output, and standard error when err is
    // given.
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    // The result is an error number and not -1 with errno, so anything but 0 becomes a pid of -1
    // for the callers. argv[0] is taken as a path, without a search of PATH.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST_F(DrmDeviceTest, AClientInAnotherProcessIsAuthenticatedMapsTheSharedAreaAndImportsVideoMemory) {
    auto *area = static_cast<std::uint8_t *>(emudrm::CreateSharedArea(kSharedAreaHandle));
    ASSERT_TRUE(area);
    for (bool exec : {false, true}) {
        SCOPED_TRACE(exec ? "started by exec" : "forked");
        // Cleared in each round, so that the mark found later is this client's and not the one
        // left by the round before.
        area[kClientMarkOffset] = 0;
        int toClient[2], fromClient[2];
        ASSERT_EQ(pipe2(toClient, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromClient, O_CLOEXEC), 0);
        pid_t pid = exec ? ExecClient({emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()}, kBusId,
                                      kSharedAreaHandle, toClient[0], fromClient[1])
                         : ForkClient(kBusId, kSharedAreaHandle, toClient[0], fromClient[1]);
        ASSERT_GT(pid, 0);
        Child child(pid);
        // This process drops its copies of the client's ends. With fromClient[1] still open here,
        // a client that died would leave ReceiveWord waiting instead of meeting the end of the
        // pipe.
        close(toClient[0]);
        close(fromClient[1]);

        std::uint32_t magic = 0, mapped = 1;
        ASSERT_TRUE(ReceiveWord(fromClient[0], &magic));
        EXPECT_EQ(emudrm::OpenDescriptors(), 1u) << "the client's file, seen from here";
        // Authentication has to come before the word below is sent: the client maps the shared
        // area as soon as it has read that word, and an unauthenticated descriptor is refused.
        EXPECT_TRUE(emudrm::Authenticate(magic));
        ASSERT_TRUE(SendWord(toClient[1], 1));
        ASSERT_TRUE(ReceiveWord(fromClient[0], &mapped));
        EXPECT_EQ(mapped, 0u);
        EXPECT_EQ(area[kClientMarkOffset], kClientMark) << "written through the client's mapping";

        constexpr std::uint32_t kPixel = 0xff336699u;
        // A forked client holds a copy of this process as it was at the fork, so memory created
        // only now can reach it through shared state alone, not through inherited memory.
        kwtUINT32 name = orbemu::CreateVideoMemory(4096);  // after the client started
        ASSERT_EQ(orbemu::VideoMemoryBytes(name).size(), 4096u);
        std::memcpy(orbemu::VideoMemoryBytes(name).data(), &kPixel, sizeof kPixel);
        std::uint32_t seen = 0;
        ASSERT_TRUE(SendWord(toClient[1], name));
        ASSERT_TRUE(ReceiveWord(fromClient[0], &seen));
        EXPECT_EQ(seen, kPixel) << "the client imported the name";
        // Released only after the client's answer has arrived, since the client imports the name
        // while working that answer out.
        orbemu::DestroyVideoMemory(name);
        EXPECT_TRUE(child.ExitsWith(0)) << "a map before the authentication is refused";
        EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
        close(toClient[1]);
        close(fromClient[0]);
    }
}

std::string ProcPath(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

// The name and size of the shared memory an environment entry names.
std::pair<std::string, std::size_t> RegionOf(const std::string &entry) {
    const std::string path = entry.substr(entry.find('=') + 1);
    char target[256] = {};
    // readlink does not terminate the text. Its length is used below, and the array is zeroed with
    // one byte kept free.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    struct stat st {};
    if (n <= 0 || stat(path.c_str(), &st) != 0) return {};
    std::string name(target, std::size_t(n));  // "/memfd:NAME (deleted)"
    // "/memfd:" has 7 characters and " (deleted)" has 10. For "/memfd:abc (deleted)", 20
    // characters, this keeps 20 - 7 - 10 = 3 of them from position 7: "abc".
    name = name.substr(7, name.size() - 7 - 10);
    return {name, std::size_t(st.st_size)};
}

// A memfd called `name` of `bytes` bytes, each `fill`.
int FilledMemfd(const std::string &name, std::size_t bytes, std::uint8_t fill) {
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    std::vector<std::uint8_t> content(bytes, fill);
    // The write also gives the new memfd its size, so no separate ftruncate is needed. A short
    // write counts as failure, because the tests depend on the exact size.
    if (fd >= 0 && pwrite(fd, content.data(), bytes, 0) != ssize_t(bytes)) return -1;
    return fd;
}

// A regular file with no name anywhere.
int UnnamedFile() {
    for (const char *dir : {"/tmp", "."}) {
        // Not every file system supports O_TMPFILE; where the open fails, the next directory is
        // tried. Having no name, the file needs no removal and goes with its last descriptor.
        int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 && write(fd, "not a region", 12) == 12) return fd;
        if (fd >= 0) close(fd);
    }
    return -1;
}

// A variable that names anything but the shared memory it stands for is
// refused aloud, and the program goes on with a device or registry of its
// own, as without the variable: its drmOpen finds no device of this bus
// id, or its import no such name.  The file named is left untouched.
TEST_F(DrmDeviceTest, AnEnvironmentThatNamesAnythingElseIsRefusedAloud) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    constexpr std::uint32_t kPixel = 0xff336699u;
    kwtUINT32 name = orbemu::CreateVideoMemory(4096);
    std::memcpy(orbemu::VideoMemoryBytes(name).data(), &kPixel, sizeof kPixel);
    const std::string device = emudrm::DeviceEnvironment(), memory = orbemu::MemoryEnvironment();
    const auto [deviceName, deviceBytes] = RegionOf(device);
    const auto [memoryName, memoryBytes] = RegionOf(memory);
    ASSERT_FALSE(deviceName.empty());
    ASSERT_FALSE(memoryName.empty());
    constexpr int kClosed = 900;  // a descriptor number nothing here opens
    ASSERT_EQ(fcntl(kClosed, F_GETFD), -1);
    int regular = UnnamedFile(), other = FilledMemfd("scratch", 1 << 16, 0xaa);
    // The small files carry the right name with 100 bytes instead of the region's size; the junk
    // files have the right name and size but hold only 0xaa. Each pair therefore gets one check
    // further than the case before it, and the expected message tells which check refused it.
    int deviceSmall = FilledMemfd(deviceName, 100, 0), deviceJunk = FilledMemfd(deviceName, deviceBytes, 0xaa);
    int memorySmall = FilledMemfd(memoryName, 100, 0), memoryJunk = FilledMemfd(memoryName, memoryBytes, 0xaa);
    for (int fd : {regular, other, deviceSmall, deviceJunk, memorySmall, memoryJunk}) ASSERT_GE(fd, 0);

    struct Case {
        const char *what;
        bool device;  // ORB_EMU_DRM_DEVICE, else ORB_EMU_VIDEO_MEMORY
        std::string value;
        const char *why;
    } cases[] = {
        {"garbage", true, "no such region", "cannot be opened"},
        {"a regular file", true, ProcPath(regular), "not the shared memory"},
        {"a closed descriptor", true, ProcPath(kClosed), "cannot be opened"},
        {"another memfd", true, ProcPath(other), "not the shared memory"},
        {"a memfd of the wrong size", true, ProcPath(deviceSmall), "holds 100 bytes"},
        {"a memfd of the wrong contents", true, ProcPath(deviceJunk), "does not hold a DRM device"},
        {"garbage", false, "no such region", "cannot be opened"},
        {"a regular file", false, ProcPath(regular), "not the shared memory"},
        {"a closed descriptor", false, ProcPath(kClosed), "cannot be opened"},
        {"a memfd of the wrong size", false, ProcPath(memorySmall), "holds 100 bytes"},
        {"a memfd of the wrong contents", false, ProcPath(memoryJunk), "does not hold a video-memory registry"},
    };
    for (const auto &c : cases) {
        const char *variable = c.device ? emudrm::kDeviceVariable : orbemu::kMemoryVariable;
        SCOPED_TRACE(::testing::Message() << variable << ": " << c.what);
        const std::string refused = std::string(variable) + "=" + c.value;
        int toClient[2], fromClient[2], said[2];
        ASSERT_EQ(pipe2(toClient, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromClient, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
        // The other variable keeps its correct value, so that only the one under test can cause a
        // refusal.
        pid_t pid = ExecClient({refused, c.device ? memory : device}, kBusId, kSharedAreaHandle, toClient[0],
                               fromClient[1], said[1]);
        ASSERT_GT(pid, 0);
        Child child(pid);
        for (int fd : {toClient[0], fromClient[1], said[1]}) close(fd);

        std::uint32_t magic = 0, mapped = 1, seen = 1;
        // With the device refused, the client's drmOpen fails and it ends before sending a word,
        // so there is no exchange to follow. With only the registry refused, each word must still
        // be sent and received in order or the client would not finish.
        if (!c.device) {  // the device is this one: the client goes through its exchange
            ASSERT_TRUE(ReceiveWord(fromClient[0], &magic));
            EXPECT_TRUE(emudrm::Authenticate(magic));
            ASSERT_TRUE(SendWord(toClient[1], 1));
            ASSERT_TRUE(ReceiveWord(fromClient[0], &mapped));
            ASSERT_TRUE(SendWord(toClient[1], name));
            ASSERT_TRUE(ReceiveWord(fromClient[0], &seen));
            EXPECT_EQ(seen, 0u) << "imported from a registry of its own: no such name";
        }
        // RunDeviceClient returns 1 when drmOpen fails. An import that fails is no error to it:
        // FirstWordOf sends 0 as its answer and the exit status stays 0.
        EXPECT_TRUE(child.ExitsWith(c.device ? 1 : 0)) << "a device of its own knows no bus id";
        std::string message(4096, '\0');
        // What the client wrote stays in the pipe after its end. As said[1] was closed here, a
        // client that said nothing gives 0 bytes instead of a read that waits, and the message
        // becomes empty.
        ssize_t n = read(said[0], message.data(), message.size());
        message.resize(n > 0 ? std::size_t(n) : 0);
        EXPECT_NE(message.find(refused + " refused"), std::string::npos) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
        for (int fd : {toClient[1], fromClient[0], said[0]}) close(fd);
    }
    std::vector<std::uint8_t> after(1 << 16), pattern(1 << 16, 0xaa);
    ASSERT_EQ(pread(other, after.data(), after.size(), 0), ssize_t(after.size()));
    EXPECT_EQ(after, pattern) << "the file named is left as it was";
    for (int fd : {regular, other, deviceSmall, deviceJunk, memorySmall, memoryJunk}) close(fd);
    orbemu::DestroyVideoMemory(name);
}

TEST_F(DrmDeviceTest, SharedAreaViewsShareTheirBytesAcrossFork) {
    auto *area = static_cast<std::uint8_t *>(emudrm::CreateSharedArea(kSharedAreaHandle));
    ASSERT_TRUE(area);
    EXPECT_EQ(emudrm::SharedArea(), area);
    EXPECT_EQ(emudrm::SharedAreaHandle(), kSharedAreaHandle);
    EXPECT_TRUE(std::all_of(area, area + emudrm::kSharedAreaBytes, [](std::uint8_t b) { return b == 0; }));

    int fd = OpenAuthenticated();
    void *mapped = nullptr;
    ASSERT_EQ(drmMap(fd, kSharedAreaHandle, emudrm::kSharedAreaBytes, &mapped), 0);
    auto *view = static_cast<std::uint8_t *>(mapped);
    EXPECT_NE(view, area);
    // Writes go both ways, at the first and the last byte through the client's view and at byte 64
    // through the owner's. The two addresses differ, so equal bytes mean the same memory
    // underneath.
    view[0] = 0x11;
    view[emudrm::kSharedAreaBytes - 1] = 0x22;
    area[64] = 0x33;
    EXPECT_EQ(area[0], 0x11);
    EXPECT_EQ(area[emudrm::kSharedAreaBytes - 1], 0x22);
    EXPECT_EQ(view[64], 0x33);

    // A fork gives the child its own copy of private memory, so its write at 100 shows up here
    // only if the view is a shared mapping.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        view[100] = 0x44;
        _exit(0);
    }
    ASSERT_TRUE(Child(pid).ExitsWith(0));
    EXPECT_EQ(area[100], 0x44);

    EXPECT_EQ(emudrm::LiveMappings(), 1u);
    EXPECT_EQ(drmUnmap(mapped, emudrm::kSharedAreaBytes), 0);
    EXPECT_EQ(emudrm::LiveMappings(), 0u);
}

// A write just past either end of a mapping faults: guard pages surround it.
TEST_F(DrmDeviceTest, MappingsAreFencedByGuardPages) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    int fd = OpenAuthenticated();
    void *mapped = nullptr;
    ASSERT_EQ(drmMap(fd, kSharedAreaHandle, emudrm::kSharedAreaBytes, &mapped), 0);
    // volatile keeps the compiler from dropping a store whose result nobody reads; without the
    // store there would be no fault to see.
    auto *view = static_cast<volatile std::uint8_t *>(mapped);
    // kSharedAreaBytes is the first index past the end and -1 the byte before the start. Each
    // write is made in a child, so the fault ends that child and not the test; a child that gets
    // past the write exits normally and fails the check.
    for (std::ptrdiff_t outside : {std::ptrdiff_t(emudrm::kSharedAreaBytes), std::ptrdiff_t(-1)}) {
        SCOPED_TRACE(outside);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGSEGV, SIG_DFL);  // no sanitizer report: just the fault
            view[outside] = 1;
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    }
    EXPECT_EQ(drmUnmap(mapped, emudrm::kSharedAreaBytes), 0);
}

TEST_F(DrmDeviceTest, AFileMapAtAnUnalignedOffsetSharesItsBytesWithTheFile) {
    // mmap accepts only offsets that are multiples of the page size, and 4096 + 172 = 4268 is not
    // one. With pages of 4096 bytes, the address drmMap returns must therefore lie 172 bytes into
    // a page.
    constexpr std::size_t kOffset = 4096 + 172, kSize = 6000;
    int file = PatternFile();
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, file, kOffset, kSize));
    int fd = OpenAuthenticated();
    void *whole = nullptr, *part = nullptr;
    ASSERT_EQ(drmMap(fd, kFramebufferHandle, kSize, &whole), 0);
    // A client may map less than the whole: 100 of the 6000 bytes, at an address of its own but
    // starting from the same file offset.
    ASSERT_EQ(drmMap(fd, kFramebufferHandle, 100, &part), 0);
    auto *p = static_cast<std::uint8_t *>(whole), *q = static_cast<std::uint8_t *>(part);
    EXPECT_NE(p, q);
    // At i = 0 the file offset is 4268, and 4268 * 7 = 29876, whose low byte is 29876 - 116 * 256
    // = 180. A mapping that started at the page instead of the offset would show 0 there.
    for (std::size_t i : {std::size_t(0), std::size_t(1), kSize / 2, kSize - 1})
        EXPECT_EQ(p[i], std::uint8_t((kOffset + i) * 7)) << i;

    p[0] = 0xa5;
    p[kSize - 1] = 0x5a;
    EXPECT_EQ(FileByte(file, kOffset), 0xa5);
    EXPECT_EQ(FileByte(file, kOffset + kSize - 1), 0x5a);
    EXPECT_EQ(q[0], 0xa5);
    const std::uint8_t c3 = 0xc3;
    ASSERT_EQ(pwrite(file, &c3, 1, kOffset + 10), 1);
    EXPECT_EQ(p[10], 0xc3);
    EXPECT_EQ(q[10], 0xc3);

    // The device keeps its own descriptor of the file, and maps made stay
    // when the map is removed.
    EXPECT_EQ(drmUnmap(part, 100), 0);
    emudrm::RemoveMap(kFramebufferHandle);
    void *address = kUntouched;
    EXPECT_EQ(drmMap(fd, kFramebufferHandle, kSize, &address), -EINVAL);
    EXPECT_EQ(address, kUntouched);
    EXPECT_EQ(p[10], 0xc3);
    EXPECT_EQ(drmUnmap(whole, kSize), 0);

    // The handle can be added again because RemoveMap released it, although the mapping made from
    // it outlived the removal.
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, file, kOffset, kSize));
    int copy = dup(file);
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle + 1, copy, 0, 16));
    close(copy);
    ASSERT_EQ(drmMap(fd, kFramebufferHandle + 1, 16, &address), 0);
    // This map starts at offset 0, so byte 2 holds 2 * 7 = 14. It is read after the caller's copy
    // of the descriptor has been closed.
    EXPECT_EQ(static_cast<std::uint8_t *>(address)[2], 14);
    EXPECT_EQ(drmUnmap(address, 16), 0);
}

TEST_F(DrmDeviceTest, MapsTheDeviceCannotServeAreRefused) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    int file = PatternFile();
    // The second row would end at 12288 - 10 + 11 = 12289, one byte beyond the file. The last row
    // has a valid file and range and fails for its handle alone.
    struct AddCase {
        const char *what;
        std::uint32_t handle;
        int fd;
        std::size_t offset, size;
    } adds[] = {
        {"empty", kFramebufferHandle, file, 0, 0},
        {"past the end of the file", kFramebufferHandle, file, kFileBytes - 10, 11},
        {"no file", kFramebufferHandle, -1, 0, 16},
        {"the shared area's handle", kSharedAreaHandle, file, 0, 16},
    };
    for (const auto &c : adds) EXPECT_FALSE(emudrm::AddMap(c.handle, c.fd, c.offset, c.size)) << c.what;
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, file, 100, 3000));
    EXPECT_FALSE(emudrm::AddMap(kFramebufferHandle, file, 0, 16)) << "a handle in use";

    // The second descriptor is authenticated before it is closed, so that its refusal below comes
    // from the closing and not from a missing authentication.
    int fd = OpenAuthenticated(), closed = OpenAuthenticated();
    ASSERT_EQ(drmClose(closed), 0);
    // A bad size or handle gives EINVAL and a bad descriptor EBADF. 3001 is one byte more than the
    // map of 3000 added above.
    struct MapCase {
        const char *what;
        int fd;
        std::uint32_t handle;
        drmSize size;
        int result;
    } maps[] = {
        {"nothing", fd, kSharedAreaHandle, 0, -EINVAL},
        {"more than the shared area", fd, kSharedAreaHandle, emudrm::kSharedAreaBytes + 1, -EINVAL},
        {"more than the map", fd, kFramebufferHandle, 3001, -EINVAL},
        {"an unknown handle", fd, 0xdead000u, 4096, -EINVAL},
        {"a closed descriptor", closed, kSharedAreaHandle, 4096, -EBADF},
        {"no descriptor", -1, kSharedAreaHandle, 4096, -EBADF},
    };
    for (const auto &c : maps) {
        void *address = kUntouched;
        EXPECT_EQ(drmMap(c.fd, c.handle, c.size, &address), c.result) << c.what;
        EXPECT_EQ(address, kUntouched) << c.what;
    }
    EXPECT_EQ(emudrm::LiveMappings(), 0u);

    void *live = nullptr;
    ASSERT_EQ(drmMap(fd, kFramebufferHandle, 3000, &live), 0);
    int local = 0;
    // An unmap must name the exact address and size of a mapping. 4096 is what 3000 becomes when
    // rounded up to a page, and it is still refused.
    struct UnmapCase {
        const char *what;
        void *address;
        drmSize size;
    } unmaps[] = {
        {"an address drmMap never gave", &local, 4},
        {"inside a mapping", static_cast<std::uint8_t *>(live) + 1, 2999},
        {"another size", live, 4096},
        {"null", nullptr, 3000},
    };
    for (const auto &c : unmaps) EXPECT_EQ(drmUnmap(c.address, c.size), -EINVAL) << c.what;
    EXPECT_EQ(emudrm::LiveMappings(), 1u);
    // The map starts at file offset 100, so its first byte is 700 cut to eight bits: 700 - 2 * 256
    // = 188.
    EXPECT_EQ(static_cast<std::uint8_t *>(live)[0], std::uint8_t(100 * 7)) << "still mapped";
    EXPECT_EQ(drmUnmap(live, 3000), 0);
    EXPECT_EQ(drmUnmap(live, 3000), -EINVAL) << "already unmapped";
}

TEST_F(DrmDeviceTest, AMappedFramebufferIsAnnouncedToTheHalAsAViewOfItsGpuMemory) {
    constexpr std::size_t kOffset = 100, kSize = 4096;
    constexpr kwtUINT32 kGpu = 0x78000000u;
    constexpr std::uint32_t kColour = 0xff336699u;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with a GPU address" : "without a GPU address");
        // Each round needs a fresh fixture, since AddMap refuses a handle that is still in use and
        // the same handle is added in both rounds.
        SetUp();
        // The X server's side: its own view of the screen file, reachable by
        // the GPU at the framebuffer's address.
        int file = PatternFile();
        void *server = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        ASSERT_NE(server, MAP_FAILED);
        auto *framebuffer = static_cast<std::uint8_t *>(server) + kOffset;
        ASSERT_TRUE(orbemu::MapGpuRange(kGpu, framebuffer, kSize));
        ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, file, kOffset, kSize,
                                   announced ? std::optional<std::uint32_t>(kGpu) : std::nullopt));

        int fd = OpenAuthenticated();
        void *mapped = nullptr;
        ASSERT_EQ(drmMap(fd, kFramebufferHandle, kSize, &mapped), 0);
        // The server's range was registered before the client's mapping existed, and the later
        // drmMap must not take its place, with or without an announced address.
        EXPECT_EQ(orbemu::GpuToCpu(kGpu, kSize), framebuffer) << "the GPU still reaches the server's view";

        kwoSURF source = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 4, 4);
        ASSERT_TRUE(source && orbemu::FillSurface(source, kColour));
        // Wraps 4x4 pixels at the given CPU address and at kGpu as a bitmap, with rows of 4 * 4 =
        // 16 bytes, and resolves the coloured surface into it. Only the status of the resolve is
        // returned; the steps around it must succeed even when the resolve is refused.
        auto resolveInto = [&](void *cpu) {
            kwoSURF target = nullptr;
            EXPECT_EQ(kwoSURF_ConstructWrapper(nullptr, &target), kwvSTATUS_OK);
            EXPECT_EQ(kwoSURF_SetBuffer(target, kwvSURF_BITMAP, kwvSURF_A8R8G8B8, 16, cpu, kGpu), kwvSTATUS_OK);
            EXPECT_EQ(kwoSURF_SetWindow(target, 0, 0, 4, 4), kwvSTATUS_OK);
            kweSTATUS status = kwoSURF_Resolve(source, target);
            EXPECT_EQ(kwoSURF_Destroy(target), kwvSTATUS_OK);
            return status;
        };
        kweSTATUS status = resolveInto(mapped);
        // The HAL accepts the pair of addresses only if the device told it that the client's
        // mapping is a view of kGpu. Without the announcement the resolve fails and the pixels
        // keep the file's pattern.
        EXPECT_EQ(status == kwvSTATUS_OK, announced) << status;
        ASSERT_EQ(kwoHAL_Commit(nullptr, kwvFALSE), kwvSTATUS_OK);
        std::uint32_t client = 0, screen = 0;
        // The last pixel of the 4x4 square, row 3 and column 3, lies at 3 * 16 + 3 * 4 = 60 bytes.
        // Client and server read the same file bytes there, so the two values agree in both
        // rounds.
        std::memcpy(&client, static_cast<std::uint8_t *>(mapped) + 3 * 16 + 3 * 4, 4);
        std::memcpy(&screen, framebuffer + 3 * 16 + 3 * 4, 4);
        EXPECT_EQ(client == kColour, announced);
        EXPECT_EQ(screen, client);

        EXPECT_EQ(drmUnmap(mapped, kSize), 0);
        // The address is no longer mapped and is passed on purpose: the HAL must turn the resolve
        // down without writing to it.
        EXPECT_LT(resolveInto(mapped), 0) << "the view went with the mapping";
        orbemu::UnmapGpuRange(kGpu);
        munmap(server, kFileBytes);
        TearDown();
    }
}

// A process that knows the framebuffer only through its mappings (a client,
// not the X server) reaches it by GPU from either of two displays' mappings,
// and from the second still once the first is gone.
TEST_F(DrmDeviceTest, TheGpuReachesTheFramebufferThroughAnyMappingLeft) {
    constexpr std::size_t kOffset = 100, kSize = 4096;
    constexpr kwtUINT32 kGpu = 0x78000000u;
    int file = PatternFile();
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, file, kOffset, kSize, kGpu));
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(drmMap(OpenAuthenticated(), kFramebufferHandle, kSize, &first), 0);
    ASSERT_EQ(drmMap(OpenAuthenticated(), kFramebufferHandle, kSize, &second), 0);
    // No MapGpuRange is called in this test, so the range is known through drmMap alone. While
    // both mappings live, the one made first answers for the GPU address.
    EXPECT_EQ(orbemu::GpuToCpu(kGpu, kSize), first);
    EXPECT_EQ(drmUnmap(first, kSize), 0);
    EXPECT_EQ(orbemu::GpuToCpu(kGpu, kSize), second) << "the second display's mapping";
    kwoSURF target = nullptr;
    ASSERT_EQ(kwoSURF_ConstructWrapper(nullptr, &target), kwvSTATUS_OK);
    EXPECT_EQ(kwoSURF_SetBuffer(target, kwvSURF_BITMAP, kwvSURF_A8R8G8B8, 16, second, kGpu), kwvSTATUS_OK)
        << "still a view of GPU memory";
    EXPECT_EQ(kwoSURF_Destroy(target), kwvSTATUS_OK);
    EXPECT_EQ(drmUnmap(second, kSize), 0);
    EXPECT_EQ(orbemu::GpuToCpu(kGpu, kSize), nullptr) << "gone with the last";
}

TEST_F(DrmDeviceTest, EachStepFailsOnDemandAndOnlyThatStep) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, PatternFile(), 0, 4096));
    int fd = OpenAuthenticated();
    // True when a map and its unmap both succeed. On failure it also checks that the address was
    // left alone, so each attempt gives its memory back or took none.
    auto map = [fd](std::uint32_t handle) {
        void *address = kUntouched;
        int r = drmMap(fd, handle, 4096, &address);
        if (r == 0) return drmUnmap(address, 4096) == 0;
        EXPECT_LT(r, 0);
        EXPECT_EQ(address, kUntouched);
        return false;
    };
    // The loop below uses a Step value as the index, so the entries must stand in the order of the
    // enumeration, and a new step before Count_ needs its entry here.
    std::function<bool()> attempt[] = {
        [] {
            int opened = drmOpen(nullptr, kBusId);
            if (opened >= 0) return drmClose(opened) == 0;
            EXPECT_EQ(opened, -1);
            return false;
        },
        [fd] {
            drm_magic_t magic = 77;
            if (drmGetMagic(fd, &magic) == 0) return true;
            EXPECT_EQ(magic, 77u);
            return false;
        },
        [&] { return map(kSharedAreaHandle); },
        [&] { return map(kFramebufferHandle); },
    };
    for (int failing = 0; failing < int(Step::Count_); ++failing) {
        // The next two calls of this step are to fail. Each round tries each step once, so the
        // failing step is refused in rounds 0 and 1 and works again in round 2, while the others
        // succeed in all three.
        emudrm::FailNext(Step(failing), 2);
        for (int round = 0; round < 3; ++round)
            for (int step = 0; step < int(Step::Count_); ++step)
                EXPECT_EQ(attempt[step](), step != failing || round == 2)
                    << "failing " << failing << ", step " << step << ", round " << round;
    }
}

TEST_F(DrmDeviceTest, CountsEveryCallWhetherItSucceedsOrNot) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    int fd = drmOpen(nullptr, kBusId);
    EXPECT_EQ(drmOpen(nullptr, "PCI:9:9:9"), -1);
    drm_magic_t magic = 0;
    EXPECT_EQ(drmGetMagic(fd, &magic), 0);
    EXPECT_LT(drmGetMagic(-1, &magic), 0);
    ASSERT_TRUE(emudrm::Authenticate(magic));
    void *address = nullptr;
    EXPECT_EQ(drmMap(fd, kSharedAreaHandle, 64, &address), 0);
    // The refused map must leave address as it was, because the unmap after it still needs the
    // address of the first mapping.
    EXPECT_LT(drmMap(fd, kSharedAreaHandle, 0, &address), 0);
    EXPECT_EQ(drmUnmap(address, 64), 0);
    EXPECT_LT(drmUnmap(address, 64), 0);
    EXPECT_EQ(drmGetLock(fd, 5, DRM_LOCK_READY), 0);
    EXPECT_LT(drmGetLock(fd, 0, DRM_LOCK_READY), 0);
    EXPECT_EQ(drmUnlock(fd, 5), 0);
    EXPECT_LT(drmUnlock(fd, 5), 0);
    EXPECT_EQ(drmClose(fd), 0);
    EXPECT_LT(drmClose(fd), 0);
    emudrm::TakeLock(1);  // another party's, not a call of this program
    emudrm::ReleaseLock(1);
    auto calls = emudrm::Calls();
    // Each of the seven calls was made once with success and once with failure, which gives 2 in
    // each counter. The lock taken and released through emudrm must not raise the last two to 3.
    for (std::uint64_t n : {calls.open, calls.close, calls.getMagic, calls.map, calls.unmap, calls.getLock, calls.unlock})
        EXPECT_EQ(n, 2u);
}

TEST_F(DrmDeviceTest, ResetForgetsEverythingAndClosesWhatTheDeviceOpened) {
    ASSERT_TRUE(emudrm::CreateSharedArea(kSharedAreaHandle));
    ASSERT_TRUE(emudrm::AddMap(kFramebufferHandle, PatternFile(), 0, 4096));
    int fd = OpenAuthenticated();
    void *address = nullptr;
    ASSERT_EQ(drmMap(fd, kSharedAreaHandle, 4096, &address), 0);
    emudrm::FailNext(Step::Open);

    // Checked before the reset as well, so that the opposite answer afterwards means the mapping
    // went away and not that the search failed to recognise it.
    ASSERT_TRUE(Mapped(address));
    emudrm::Reset();
    EXPECT_FALSE(Mapped(address));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
    EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
    EXPECT_EQ(emudrm::LiveMappings(), 0u);
    EXPECT_EQ(emudrm::SharedArea(), nullptr);
    EXPECT_EQ(emudrm::SharedAreaHandle(), 0u);
    EXPECT_EQ(emudrm::BusId(), "");
    EXPECT_EQ(drmOpen(nullptr, kBusId), -1);
    auto calls = emudrm::Calls();
    // The one open counted is the refused call just above, made after the reset. Calls from before
    // it are gone from the counters, among them the map and the magic.
    EXPECT_EQ(calls.open, 1u);
    EXPECT_EQ(calls.map + calls.getMagic, 0u);

    // The reset cleared the bus id too, so it has to be set again before an open can succeed.
    emudrm::SetBusId(kBusId);
    fd = drmOpen(nullptr, kBusId);
    EXPECT_GE(fd, 0) << "the fault went with the reset";
    EXPECT_TRUE(emudrm::AddMap(kFramebufferHandle, PatternFile(), 0, 4096)) << "so did the map";
}

}  // namespace

// MIT-SHM 1.2's segments by descriptor through the emulated X server: the
// descriptor a client passes with ShmAttachFd reaches Xvfb with its request,
// the one Xvfb answers ShmCreateSegment with reaches the client with its
// reply, and the server keeps none of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process_facts.h"
#include "xserver_fixture.h"

namespace {

constexpr std::uint8_t kShmDetach = 2, kShmPutImage = 3, kShmAttachFd = 6, kShmCreateSegment = 7;
constexpr int kSide = 16;
constexpr std::uint32_t kBytes = kSide * kSide * 4;

xcb_extension_t shmExtension = {"MIT-SHM", 0};

// MIT-SHM's requests written out, as no XCB binding of it is installed.
class ShmConnection {
public:
    explicit ShmConnection(const std::string &display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~ShmConnection() { xcb_disconnect(c_); }
    bool Alive() {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return xcb_connection_has_error(c_) == 0;
    }
    xcb_connection_t *get() { return c_; }

    // A segment of the client's memory: Xvfb maps the descriptor sent with
    // the request (XCB closes the copy it sends).
    std::uint32_t AttachFd(int fd) {
        std::uint8_t request[12] = {};
        const std::uint32_t segment = xcb_generate_id(c_);
        std::memcpy(request + 4, &segment, 4);
        int sent = dup(fd);
        return Checked(Send(kShmAttachFd, request, sizeof request, true, &sent, 1)) ? segment : 0;
    }
    // A segment Xvfb makes: its descriptor comes with the reply (-1: none).
    std::pair<std::uint32_t, int> CreateSegment(std::uint32_t bytes) {
        std::uint8_t request[16] = {};
        const std::uint32_t segment = xcb_generate_id(c_);
        std::memcpy(request + 4, &segment, 4);
        std::memcpy(request + 8, &bytes, 4);
        const unsigned sequence = Send(kShmCreateSegment, request, sizeof request, false, nullptr, 0);
        auto *reply = static_cast<std::uint8_t *>(xcb_wait_for_reply(c_, sequence, nullptr));
        int fd = -1;
        if (reply && reply[1] == 1) fd = xcb_get_reply_fds(c_, reply, 32)[0];
        free(reply);
        return {segment, fd};
    }
    void PutImage(std::uint32_t window, std::uint32_t segment) {
        const std::uint32_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, window, 0, nullptr);
        std::uint8_t request[40] = {};
        const std::uint16_t side = kSide;
        std::memcpy(request + 4, &window, 4);
        std::memcpy(request + 8, &gc, 4);
        for (std::size_t at : {12, 14, 20, 22}) std::memcpy(request + at, &side, 2);
        request[28] = 24;
        request[29] = XCB_IMAGE_FORMAT_Z_PIXMAP;
        std::memcpy(request + 32, &segment, 4);
        Checked(Send(kShmPutImage, request, sizeof request, true, nullptr, 0));
        xcb_free_gc(c_, gc);
    }
    void Detach(std::uint32_t segment) {
        std::uint8_t request[8] = {};
        std::memcpy(request + 4, &segment, 4);
        Checked(Send(kShmDetach, request, sizeof request, true, nullptr, 0));
    }

private:
    unsigned Send(std::uint8_t minor, std::uint8_t *request, std::size_t n, bool isVoid, int *fds, unsigned nfds) {
        iovec parts[4] = {{}, {}, {request, n}, {nullptr, 0}};
        xcb_protocol_request_t header = {1, &shmExtension, minor, isVoid};
        const int flags = XCB_REQUEST_CHECKED | (isVoid ? 0 : XCB_REQUEST_REPLY_FDS);
        return nfds ? xcb_send_request_with_fds(c_, flags, parts + 2, &header, nfds, fds)
                    : xcb_send_request(c_, flags, parts + 2, &header);
    }
    bool Checked(unsigned sequence) {
        xcb_generic_error_t *error = xcb_request_check(c_, xcb_void_cookie_t{sequence});
        free(error);
        return error == nullptr && xcb_connection_has_error(c_) == 0;
    }

    xcb_connection_t *c_;
};

void WritePattern(int fd) {
    void *p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) static_cast<std::uint32_t *>(p)[y * kSide + x] = Pattern(x, y);
    munmap(p, kBytes);
}

std::vector<std::uint32_t> ExpectedPattern() {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) out.push_back(Pattern(x, y));
    return out;
}

// The descriptors this process has open, once the server's thread has let
// go of those of connections just closed.
std::size_t SettledDescriptors(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OpenDescriptors() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return OpenDescriptors();
}

// The first eight of a ShmAttachFd request's twelve bytes, in this
// machine's byte order (as XCB's): the rest never comes.
std::vector<std::uint8_t> AttachFdHead(xcb_connection_t *c) {
    const xcb_query_extension_reply_t *shm = xcb_get_extension_data(c, &shmExtension);
    if (!shm || !shm->present) return {};
    return {shm->major_opcode, kShmAttachFd, 3, 0, 0, 0, 0, 0};
}

// `n` bytes with `copies` of `fd` in one message on the client's socket.
void SendWithDescriptors(xcb_connection_t *c, const std::uint8_t *bytes, std::size_t n, int fd, int copies) {
    std::vector<int> fds(std::size_t(copies), fd);
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    iovec iov{const_cast<std::uint8_t *>(bytes), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr *h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(h), fds.data(), fds.size() * sizeof(int));
    EXPECT_EQ(sendmsg(xcb_get_file_descriptor(c), &msg, MSG_NOSIGNAL), ssize_t(n));
}

class ShmDescriptorTest : public XServerTest {};

TEST_F(ShmDescriptorTest, SegmentsByDescriptorShowTheirPixelsAndLeaveNoDescriptorBehind) {
    struct Case {
        const char *how;
        bool created;  // by ShmCreateSegment, else the client's memory by ShmAttachFd
    } cases[] = {{"ShmAttachFd", false}, {"ShmCreateSegment", true}};
    const std::size_t before = OpenDescriptors();
    for (int round = 0; round < 3; ++round)
        for (const auto &c : cases) {
            SCOPED_TRACE(c.how);
            Window window = MappedWindow(0, 0, kSide, kSide);
            {
                ShmConnection shm(server->DisplayName());
                std::uint32_t segment = 0;
                int fd = -1;
                if (c.created) {
                    std::tie(segment, fd) = shm.CreateSegment(kBytes);
                } else {
                    fd = memfd_create("orb-shm-test", MFD_CLOEXEC);
                    ASSERT_EQ(ftruncate(fd, kBytes), 0);
                    segment = shm.AttachFd(fd);
                }
                ASSERT_GE(fd, 0) << "the descriptor maps";
                ASSERT_NE(segment, 0u);
                WritePattern(fd);
                close(fd);
                shm.PutImage(std::uint32_t(window), segment);
                shm.Detach(segment);
                EXPECT_TRUE(shm.Alive()) << "the connection stays open";
            }
            EXPECT_EQ(Pixels(window, 0, 0, kSide, kSide), ExpectedPattern());
            XDestroyWindow(dpy, window);
        }
    {
        // A descriptor whose request is not yet whole when its client goes:
        // the server holds it, and lets it go with the connection.  (Xvfb
        // itself may crash when a client goes right after a request that
        // passed one, so the request never reaches it.)
        ShmConnection shm(server->DisplayName());
        ASSERT_TRUE(shm.Alive());
        const auto head = AttachFdHead(shm.get());
        ASSERT_FALSE(head.empty());
        const int fd = memfd_create("orb-shm-test", MFD_CLOEXEC);
        SendWithDescriptors(shm.get(), head.data(), 4, fd, 1);
        close(fd);
    }
    XSync(dpy, False);
    EXPECT_EQ(SettledDescriptors(before), before) << "the server keeps no descriptor of a connection";
}

// More descriptors waiting than any request takes: the connection closes,
// and its descriptors go with it.
TEST_F(ShmDescriptorTest, AFloodOfDescriptorsClosesTheConnectionAndKeepsNone) {
    const std::size_t before = OpenDescriptors();
    {
        ShmConnection flood(server->DisplayName());
        ASSERT_TRUE(flood.Alive());
        // Two messages, each within what one read takes, before the
        // request that would take them is whole.
        const auto head = AttachFdHead(flood.get());
        ASSERT_FALSE(head.empty());
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        SendWithDescriptors(flood.get(), head.data(), 4, fd, 20);
        SendWithDescriptors(flood.get(), head.data() + 4, 4, fd, 20);
        close(fd);
        EXPECT_FALSE(flood.Alive());
    }
    EXPECT_EQ(SettledDescriptors(before), before);
}

}  // namespace

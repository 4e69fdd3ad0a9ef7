// ListExtensions names the emulated extensions that QueryExtension finds,
// after Xvfb's own, in the client's byte order.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "xserver_fixture.h"

namespace {

// A client of its own byte order on the server's abstract socket.
class RawClient {
public:
    // Connects and goes through the X11 setup exchange. A failure at any step leaves connected_
    // false, which the test checks before it calls anything.
    RawClient(int display, bool bigEndian) : big_(bigEndian) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
        // The name starts at the second byte: the leading zero byte marks a Linux abstract
        // address. The address length must then count exactly the bytes used, since trailing zeros
        // would be part of the name. For display 7 the name has 17 characters, and the length is
        // the offset of sun_path plus 18.
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), length) != 0) return;
        // The first byte announces the client's byte order. The bytes left at zero mean minor
        // version 0 and no authorization data.
        std::uint8_t setup[12] = {std::uint8_t(big_ ? 'B' : 'l')};
        Put16(setup + 2, 11);
        std::vector<std::uint8_t> header(8);
        connected_ = Write(setup, sizeof setup) && Read(header.data(), 8) && header[0] == 1;
        // The rest of the setup data must be read off the stream, or Call would take it for the
        // start of its reply.
        std::vector<std::uint8_t> rest(std::size_t(U16(&header[6])) * 4);
        connected_ = connected_ && Read(rest.data(), rest.size());
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return connected_; }

    // The whole reply to one request of `words` 32-bit words.
    std::vector<std::uint8_t> Call(std::uint8_t opcode, std::uint16_t words) {
        std::vector<std::uint8_t> request(std::size_t(words) * 4);
        request[0] = opcode;
        Put16(&request[2], words);
        std::vector<std::uint8_t> reply(32);
        if (!Write(request.data(), request.size()) || !Read(reply.data(), 32) || reply[0] != 1) return {};
        // The length word counts what follows the first 32 bytes: a value of 5 makes a reply of 52
        // bytes.
        reply.resize(32 + std::size_t(U32(&reply[4])) * 4);
        return Read(reply.data() + 32, reply.size() - 32) ? reply : std::vector<std::uint8_t>{};
    }
    std::uint32_t U32(const std::uint8_t *p) const {
        // Only the top byte needs the cast, as a byte of 128 or more shifted by 24 would not fit
        // in an int.
        return big_ ? std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                    : std::uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
    }

private:
    std::uint16_t U16(const std::uint8_t *p) const { return std::uint16_t(big_ ? p[0] << 8 | p[1] : p[1] << 8 | p[0]); }
    void Put16(std::uint8_t *p, std::uint16_t v) const {
        // The value 11 becomes the bytes 0, 11 for a big-endian client and 11, 0 for a
        // little-endian one.
        p[big_ ? 0 : 1] = std::uint8_t(v >> 8);
        p[big_ ? 1 : 0] = std::uint8_t(v);
    }
    // With MSG_NOSIGNAL a connection closed by the server gives a failed write instead of a
    // SIGPIPE that ends the test program.
    bool Write(const std::uint8_t *p, std::size_t n) { return send(fd_, p, n, MSG_NOSIGNAL) == ssize_t(n); }
    bool Read(std::uint8_t *p, std::size_t n) { return n == 0 || recv(fd_, p, n, MSG_WAITALL) == ssize_t(n); }

    int fd_ = -1;
    bool big_;
    bool connected_ = false;
};

// The names of a ListExtensions reply, as its count and length frame them;
// nothing when they do not.
std::vector<std::string> Names(const RawClient &client, const std::vector<std::uint8_t> &reply) {
    if (reply.size() < 32) return {};
    std::vector<std::string> names;
    std::size_t at = 32;
    for (unsigned i = 0; i < reply[1]; ++i) {
        // The length byte is read only once it is known to lie inside the reply; then the whole
        // name must fit too.
        if (at >= reply.size() || at + 1 + reply[at] > reply.size()) return {};
        names.emplace_back(reinterpret_cast<const char *>(&reply[at + 1]), reply[at]);
        at += 1 + reply[at];
    }
    // The names are padded to a multiple of four. Names of 7 and 6 characters end at 32 + 8 + 7 =
    // 47, so the reply must have 48 bytes and a length word of 4.
    if ((at + 3) / 4 * 4 != reply.size() || client.U32(&reply[4]) != (reply.size() - 32) / 4) return {};
    return names;
}

class ExtensionListTest : public XServerTest {};  // Reset offers both again

TEST_F(ExtensionListTest, ListsTheEmulatedExtensionsOfferedNowInTheClientsByteOrder) {
    constexpr std::uint8_t kListExtensions = 99;
    const int display = std::atoi(server->DisplayName().c_str() + 1);
    struct Case {
        const char *what;
        bool dri, zelext;
    } cases[] = {{"both offered", true, true}, {"XFree86-DRI only", true, false}, {"zelext only", false, true}};
    for (bool big : {false, true})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (big ? ", most significant byte first" : ", least significant first"));
            server->SetExtensionAvailable(Extension::Dri, c.dri);
            server->SetExtensionAvailable(Extension::Zelext, c.zelext);
            // The byte order is fixed when a connection is set up, so each case opens its own.
            RawClient client(display, big);
            ASSERT_TRUE(client.Connected());
            const auto names = Names(client, client.Call(kListExtensions, 1));
            // Counting, rather than searching, also catches a name listed twice.
            auto listed = [&](const char *name) { return std::count(names.begin(), names.end(), name); };
            EXPECT_EQ(listed("MIT-SHM"), 1) << "Xvfb's own stay";
            EXPECT_EQ(listed("XFree86-DRI"), c.dri ? 1 : 0);
            EXPECT_EQ(listed("zelext"), c.zelext ? 1 : 0);
        }
}

}  // namespace

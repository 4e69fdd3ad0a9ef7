// An X client written at the byte level, for what Xlib never sends (a
// request of length 0 without BIG-REQUESTS) or never leaves unread (replies
// it does not wait for).  Every read is bounded: a server that never
// answers shows as a timeout, not a hang.  Little-endian, as the machines
// of the suite are.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class RawClient {
public:
    // Connects to ":N" or ":N.S" on its abstract socket and reads the set-up
    // reply; ok() tells whether it came.
    explicit RawClient(const std::string &display) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/tmp/.X11-unix/X%d",
                                      std::atoi(display.c_str() + 1));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)))
            return;
        Send({'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        std::vector<std::uint8_t> head = Read(8);
        if (head.size() < 8 || head[0] != 1) return;
        setup_ = Read(std::size_t(head[6] | head[7] << 8) * 4);
        setUp_ = setup_.size() >= 20;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool ok() const { return setUp_; }
    std::uint32_t Root() const {  // of the first screen, after the vendor and the formats
        if (setup_.size() < 24) return 0;
        const std::size_t vendor = (std::size_t(setup_[16] | setup_[17] << 8) + 3) & ~std::size_t(3);
        const std::size_t at = 32 + vendor + std::size_t(setup_[21]) * 8;
        return at + 4 <= setup_.size() ? U32(setup_, at) : 0;
    }

    std::uint32_t IdBase() const { return setup_.size() >= 8 ? U32(setup_, 4) : 0; }

    // QueryExtension and BigReqEnable: the longest request now, in bytes (0
    // when refused).
    std::size_t EnableBigRequests() {
        const std::string name = "BIG-REQUESTS";
        std::vector<std::uint8_t> query = Request(98, 0, std::uint16_t(2 + (name.size() + 3) / 4), {std::uint32_t(name.size())});
        std::copy(name.begin(), name.end(), query.begin() + 8);
        Send(query);
        std::vector<std::uint8_t> reply = Next();
        if (reply.size() < 32 || reply[0] != 1 || !reply[8]) return 0;
        Send(Request(reply[9], 0, 1));
        reply = Next();
        return reply.size() >= 32 && reply[0] == 1 ? std::size_t(U32(reply, 8)) * 4 : 0;
    }

    bool Send(const std::vector<std::uint8_t> &bytes) { return Send(bytes.data(), bytes.size()); }
    bool Send(const std::uint8_t *bytes, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }
    // A request of `words` 32-bit words, the first two bytes and the length
    // filled in, the rest `body` then zeros.
    static std::vector<std::uint8_t> Request(std::uint8_t major, std::uint8_t data, std::uint16_t words,
                                             const std::vector<std::uint32_t> &body = {}) {
        std::vector<std::uint8_t> r(std::max<std::size_t>(4, std::size_t(words) * 4));
        r[0] = major, r[1] = data, r[2] = std::uint8_t(words), r[3] = std::uint8_t(words >> 8);
        for (std::size_t i = 0; i < body.size() && 8 + 4 * i <= r.size(); ++i)
            for (int b = 0; b < 4; ++b) r[4 + 4 * i + std::size_t(b)] = std::uint8_t(body[i] >> (8 * b));
        return r;
    }

    // The same in the form of BIG-REQUESTS: `body` after the 32-bit length.
    static std::vector<std::uint8_t> BigRequest(std::uint8_t major, std::uint8_t data, std::uint32_t words,
                                                std::vector<std::uint32_t> body = {}) {
        body.insert(body.begin(), words);
        std::vector<std::uint8_t> r = Request(major, data, std::uint16_t(1 + body.size()), body);
        r[2] = r[3] = 0;
        r.resize(std::size_t(words) * 4);
        return r;
    }

    // What the client gets, reduced to what tells one answer from another.
    struct Answer {
        int type, code, sequence, major;  // code and major: of an error
        bool operator==(const Answer &) const = default;
    };
    // A GetInputFocus, and everything up to its reply, that included (short
    // when it does not come).
    std::vector<Answer> RoundTrip() {
        Send(Request(43, 0, 1));
        std::vector<Answer> out;
        for (std::vector<std::uint8_t> p; (p = Next()).size() >= 32;) {
            out.push_back({p[0], p[0] == 0 ? p[1] : 0, Sequence(p), p[0] == 0 ? p[10] : 0});
            if (p[0] == 1) break;
        }
        return out;
    }

    // The next packet (error, reply or event) with a reply's extra words;
    // empty when none comes within `seconds` or the connection closed.
    std::vector<std::uint8_t> Next(int seconds = 5) {
        std::vector<std::uint8_t> p = Read(32, seconds);
        if (p.size() == 32 && p[0] == 1) {
            std::vector<std::uint8_t> rest = Read(std::size_t(U32(p, 4)) * 4, seconds);
            p.insert(p.end(), rest.begin(), rest.end());
        }
        return p;
    }

    static std::uint32_t U32(const std::vector<std::uint8_t> &p, std::size_t at) {
        return std::uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t(p[at + 3]) << 24);
    }
    static std::uint16_t Sequence(const std::vector<std::uint8_t> &p) { return std::uint16_t(p[2] | p[3] << 8); }

private:
    std::vector<std::uint8_t> Read(std::size_t n, int seconds = 10) {
        std::vector<std::uint8_t> out(n);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (std::size_t done = 0; done < n;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
            const ssize_t got = recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) return {};
            done += std::size_t(got);
        }
        return out;
    }

    int fd_ = -1;
    bool setUp_ = false;
    std::vector<std::uint8_t> setup_;
};

#include "proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <stdexcept>

namespace emux {
namespace {

constexpr std::uint8_t kGetInputFocus = 43;
constexpr std::uint8_t kQueryExtension = 98;
constexpr std::uint8_t kKeymapNotify = 11;  // the one packet without a sequence number
constexpr std::size_t kSetupRequestBytes = 12;
constexpr std::size_t kMaxBacklog = std::size_t(4) << 20;  // bytes waiting for one side
constexpr std::size_t kReplacedKept = 4096;

std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct Proxy::Connection {
    int client = -1, server = -1;
    Wire wire;
    bool clientSetUp = false, serverSetUp = false;
    std::vector<std::uint8_t> fromClient, fromServer, toClient, toServer;
    ClientIds ids;
    std::uint64_t requests = 0;  // requests the client sent, as Xlib numbers them
    std::size_t maxRequestBytes = 0;  // from the set-up, then from BIG-REQUESTS
    // BIG-REQUESTS as the client negotiates it: its major opcode once known,
    // and the requests whose replies tell it.
    std::optional<std::uint8_t> bigRequests;
    std::uint64_t bigRequestsQuery = 0, bigRequestsEnable = 0;

    struct Pending {
        std::uint64_t sequence;
        bool queryExtension;  // a QueryExtension of ours, else an extension request
        Extension extension;
        std::vector<std::uint8_t> request;
    };
    std::deque<Pending> pending;

    // Requests Xvfb got another request for, until a later one is answered.
    struct Replaced {
        std::uint64_t sequence;
        bool dropErrors;  // else reported as the original request's
        std::uint8_t major;
        std::uint16_t minor;
    };
    std::deque<Replaced> replaced;

    ~Connection() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

Proxy::Proxy(std::string xvfbSocket, ExtensionServer &extensions)
    : xvfbSocket_(std::move(xvfbSocket)), ext_(extensions) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("emulated X server: socket");
    // Xlib's connection code finds ":N" on the abstract socket of that name.
    int first = 100 + int(getpid() % 700);
    for (int n = first; n < first + 200 && display_ < 0; ++n) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/tmp/.X11-unix/X%d", n);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0)
            display_ = n;
    }
    if (display_ < 0 || listen(listener_, 16) != 0) {
        close(listener_);
        throw std::runtime_error("emulated X server: no free display number");
    }
    NonBlocking(listener_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

Proxy::~Proxy() {
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) std::perror("emulated X server: wake");
    thread_.join();
    connections_.clear();
    close(wake_);
    close(listener_);
}

void Proxy::Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Connection>();
    c->client = fd;
    c->server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", xvfbSocket_.c_str());
    if (c->server < 0 || connect(c->server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "emulated X server: cannot reach Xvfb at %s\n", xvfbSocket_.c_str());
        return;
    }
    NonBlocking(c->server);
    connections_.push_back(std::move(c));
}

namespace {

// Reads what is there; false when the peer closed or passed descriptors,
// which the proxy does not relay.
bool ReadSome(int fd, std::vector<std::uint8_t> &into) {
    for (;;) {
        std::uint8_t buf[65536];
        alignas(cmsghdr) char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;
        if (msg.msg_controllen > 0 || (msg.msg_flags & MSG_CTRUNC)) {
            std::fprintf(stderr, "emulated X server: file descriptors passed over X are not supported; "
                                 "closing the connection\n");
            for (cmsghdr *h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h))
                if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
                    for (int *p = reinterpret_cast<int *>(CMSG_DATA(h));
                         reinterpret_cast<char *>(p + 1) <= reinterpret_cast<char *>(h) + h->cmsg_len; ++p)
                        close(*p);
            return false;
        }
        into.insert(into.end(), buf, buf + n);
        if (std::size_t(n) < sizeof buf) return true;
    }
}

bool Flush(int fd, std::vector<std::uint8_t> &out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        done += std::size_t(n);
    }
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(done));
    return true;
}

}  // namespace

bool Proxy::ClientInput(Connection &c) {
    if (!ReadSome(c.client, c.fromClient)) return false;
    auto &in = c.fromClient;
    std::size_t at = 0;
    if (!c.clientSetUp) {
        if (in.size() < kSetupRequestBytes) return true;
        c.wire.big = in[0] == 'B';
        std::size_t total = kSetupRequestBytes + Pad4(c.wire.U16(&in[6])) + Pad4(c.wire.U16(&in[8]));
        if (in.size() < total) return true;
        c.toServer.insert(c.toServer.end(), in.begin(), in.begin() + std::ptrdiff_t(total));
        at = total;
        c.clientSetUp = true;
    }
    while (in.size() - at >= 4) {
        std::uint64_t words = c.wire.U16(&in[at + 2]);
        if (words == 0) {  // BIG-REQUESTS: the length follows as 32 bits
            if (in.size() - at < 8) break;
            words = c.wire.U32(&in[at + 4]);
            if (words < 2) return false;
        }
        std::uint64_t bytes = words * 4;
        if (in.size() - at < bytes) break;
        Request(c, std::vector<std::uint8_t>(in.begin() + std::ptrdiff_t(at),
                                             in.begin() + std::ptrdiff_t(at + bytes)));
        at += std::size_t(bytes);
    }
    in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
    return true;
}

void Proxy::Request(Connection &c, std::vector<std::uint8_t> request) {
    std::uint64_t sequence = ++c.requests;
    requests_.fetch_add(1, std::memory_order_relaxed);
    requestBytes_.fetch_add(request.size(), std::memory_order_relaxed);
    std::uint8_t opcode = request[0];
    std::optional<Extension> ours;
    bool query = false;
    std::optional<std::vector<std::uint8_t>> replacement;
    if (opcode == kQueryExtension && request.size() >= 8) {
        std::size_t n = c.wire.U16(&request[4]);
        if (8 + n <= request.size()) {
            std::string name(reinterpret_cast<const char *>(&request[8]), n);
            ours = ext_.Offered(name);
            query = ours.has_value();
            if (name == "BIG-REQUESTS") c.bigRequestsQuery = sequence;
        }
    } else if (opcode >= 128) {
        ours = ext_.ByOpcode(opcode);
        if (ours) {
            ext_.Received(*ours, request, sequence);
            replacement = ext_.Replace(*ours, request, c.wire, c.maxRequestBytes);
        } else {
            if (c.bigRequests && opcode == *c.bigRequests && request[1] == 0) c.bigRequestsEnable = sequence;
            ext_.OtherExtensionRequest(request, c.wire);
        }
    } else {
        replacement = ext_.CoreRequest(request, c.wire, c.maxRequestBytes);
    }
    if (replacement) {
        if (c.replaced.size() == kReplacedKept) c.replaced.pop_front();
        c.replaced.push_back({sequence, ours.has_value(), opcode, std::uint16_t(ours ? request[1] : 0)});
        c.toServer.insert(c.toServer.end(), replacement->begin(), replacement->end());
        return;
    }
    if (!ours) {
        c.toServer.insert(c.toServer.end(), request.begin(), request.end());
        return;
    }
    // One GetInputFocus keeps Xvfb's numbering equal to the client's.
    std::uint8_t filler[4] = {kGetInputFocus, 0, 0, 0};
    c.wire.Put16(&filler[2], 1);
    c.toServer.insert(c.toServer.end(), filler, filler + 4);
    c.pending.push_back({sequence, query, *ours, std::move(request)});
}

bool Proxy::ServerInput(Connection &c) {
    if (!ReadSome(c.server, c.fromServer)) return false;
    auto &in = c.fromServer;
    std::size_t at = 0;
    if (!c.serverSetUp) {
        if (in.size() < 8) return true;
        std::size_t total = 8 + std::size_t(c.wire.U16(&in[6])) * 4;
        if (in.size() < total) return true;
        c.toClient.insert(c.toClient.end(), in.begin(), in.begin() + std::ptrdiff_t(total));
        if (in[0] == 1 && total >= 28) {
            c.ids = {c.wire.U32(&in[12]), c.wire.U32(&in[16])};
            c.maxRequestBytes = std::size_t(c.wire.U16(&in[26])) * 4;
        }
        at = total;
        c.serverSetUp = true;
    }
    while (in.size() - at >= 32) {
        std::uint8_t type = in[at] & 0x7f;
        std::uint64_t bytes = 32;
        if (type == 1 || type == 35) bytes += std::uint64_t(c.wire.U32(&in[at + 4])) * 4;  // reply, generic event
        if (in.size() - at < bytes) break;
        ServerPacket(c, &in[at], std::size_t(bytes));
        at += std::size_t(bytes);
    }
    in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
    return true;
}

void Proxy::ToClient(Connection &c, const std::uint8_t *packet, std::size_t size) {
    if ((packet[0] & 0x7f) == 1) replies_.fetch_add(1, std::memory_order_relaxed);
    c.toClient.insert(c.toClient.end(), packet, packet + size);
}

void Proxy::ServerPacket(Connection &c, const std::uint8_t *packet, std::size_t size) {
    std::uint8_t type = packet[0] & 0x7f;
    bool reply = type == 0 || type == 1;
    // Widen the 16-bit sequence number to the latest request it can name.
    std::uint64_t sequence = (c.requests & ~std::uint64_t(0xffff)) | c.wire.U16(packet + 2);
    if (sequence > c.requests) sequence -= 0x10000;
    if (type != kKeymapNotify)
        while (!c.replaced.empty() && c.replaced.front().sequence < sequence) c.replaced.pop_front();
    if (reply) ext_.BeforeReply();
    if (type == 0 && !c.replaced.empty() && c.replaced.front().sequence == sequence) {
        const auto &r = c.replaced.front();
        if (r.dropErrors) return;
        std::vector<std::uint8_t> error(packet, packet + size);
        c.wire.Put16(&error[8], r.minor);
        error[10] = r.major;
        ToClient(c, error.data(), error.size());
        return;
    }
    if (type == 1 && c.bigRequestsQuery && sequence == c.bigRequestsQuery && packet[8]) c.bigRequests = packet[9];
    if (type == 1 && c.bigRequestsEnable && sequence == c.bigRequestsEnable)
        c.maxRequestBytes = std::size_t(c.wire.U32(packet + 8)) * 4;
    if (reply && !c.pending.empty()) {
        if (sequence == c.pending.front().sequence) {
            auto p = std::move(c.pending.front());
            c.pending.pop_front();
            Answer a;
            if (p.queryExtension) {
                ExtensionCodes codes = ext_.Codes(p.extension);
                a = Answer::Reply(ReplyBuilder(c.wire)
                                      .U8(8, 1)
                                      .U8(9, codes.major)
                                      .U8(10, codes.firstEvent)
                                      .U8(11, codes.firstError)
                                      .Finish());
            } else {
                a = ext_.Serve(p.extension, p.request, c.wire, c.ids);
            }
            std::uint16_t seq16 = std::uint16_t(p.sequence);
            switch (a.kind) {
            case Answer::Kind::Reply:
                if (a.bytes.size() >= 4) c.wire.Put16(&a.bytes[2], seq16);
                replies_.fetch_add(1, std::memory_order_relaxed);
                c.toClient.insert(c.toClient.end(), a.bytes.begin(), a.bytes.end());
                break;
            case Answer::Kind::Error: {
                std::uint8_t e[32] = {0, a.errorCode};
                c.wire.Put16(&e[2], seq16);
                c.wire.Put32(&e[4], a.badValue);
                c.wire.Put16(&e[8], p.request.size() > 1 ? p.request[1] : 0);
                e[10] = p.request[0];
                c.toClient.insert(c.toClient.end(), e, e + 32);
                break;
            }
            case Answer::Kind::None:
                break;
            }
            return;
        }
    }
    ToClient(c, packet, size);
}

void Proxy::Run() {
    for (;;) {
        std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}, {ext_.ControlFd(), POLLIN, 0}};
        for (auto &c : connections_) {
            // A side whose output is backed up is not read from until it
            // drains, so that a client running ahead of Xvfb blocks on its
            // socket, as it would on a real server, instead of queueing
            // without bound here.
            short readClient = c->toServer.size() < kMaxBacklog ? POLLIN : 0;
            short readServer = c->toClient.size() < kMaxBacklog ? POLLIN : 0;
            fds.push_back({c->client, short(readClient | (c->toClient.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({c->server, short(readServer | (c->toServer.empty() ? 0 : POLLOUT)), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("emulated X server: poll");
            return;
        }
        if (fds[0].revents) return;
        if (fds[2].revents) ext_.ControlReadable();
        std::vector<std::unique_ptr<Connection>> alive;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection &c = *connections_[i];
            short cr = fds[3 + 2 * i].revents, sr = fds[4 + 2 * i].revents;
            bool ok = true;
            if (cr & (POLLIN | POLLHUP | POLLERR)) ok = ClientInput(c);
            if (ok && (sr & (POLLIN | POLLHUP | POLLERR))) ok = ServerInput(c);
            ok = ok && Flush(c.server, c.toServer) && Flush(c.client, c.toClient);
            if (ok)
                alive.push_back(std::move(connections_[i]));
            else
                ext_.ClientGone(c.ids);
        }
        connections_ = std::move(alive);
        if (fds[1].revents) Accept();
    }
}

}  // namespace emux

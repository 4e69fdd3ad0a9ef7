#include "proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "descriptors.h"
#include "display_claim.h"
#include "extension_list.h"
#include "minor_opcodes.h"
#include "worker.h"

namespace emux {
namespace {

constexpr std::uint8_t kGrabServer = 36, kUngrabServer = 37, kGetInputFocus = 43, kQueryExtension = 98;
constexpr std::uint8_t kGetWindowAttributes = 3;
constexpr std::uint8_t kKeymapNotify = 11;  // the one packet without a sequence number
constexpr std::size_t kSetupRequestBytes = 12;
constexpr std::size_t kMaxBacklog = std::size_t(4) << 20;  // bytes waiting for one side
constexpr std::size_t kReplacedKept = 4096;
// A read takes what room the queue has, up to kReadChunk; the queue grows
// only when less than kLeastRead is left, so that bytes waiting in it do
// not make it grow by a chunk at a read.
constexpr std::size_t kReadChunk = 256 * 1024, kLeastRead = 4096;
// Xvfb numbers requests in 16 bits, widened here against the latest number
// it sent: sound while fewer than 2^16 of a connection's requests are
// unanswered.  The client's requests wait beyond this many, which leaves
// room for the proxy's own.
constexpr std::uint64_t kMaxUnanswered = 65000;
// While a window change waits for a round, how often it is looked at again:
// its client may take the lock meanwhile, and then wait with it for an
// answer behind the change.
constexpr int kChangeRecheckMs = 2;

std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::uint8_t> GetInputFocus(Wire wire) {
    std::vector<std::uint8_t> r = {kGetInputFocus, 0, 0, 0};
    wire.Put16(&r[2], 1);
    return r;
}

// The first request number from `last` on whose low 16 bits are `low`:
// Xvfb's packets come in order, none numbered before the one before it.
std::uint64_t Widen(std::uint64_t last, std::uint16_t low) {
    std::uint64_t n = (last & ~std::uint64_t(0xffff)) | low;
    return n < last ? n + 0x10000 : n;
}

// An extension's answer to the request numbered `sequence`, as the client
// receives it (nothing for Answer::None).
std::vector<std::uint8_t> AnswerPacket(Wire wire, std::uint64_t sequence, const std::vector<std::uint8_t> &request,
                                       const Answer &a) {
    std::uint16_t seq16 = std::uint16_t(sequence);
    std::vector<std::uint8_t> packet;
    switch (a.kind) {
    case Answer::Kind::Reply:
        packet = a.bytes;
        if (packet.size() >= 4) wire.Put16(&packet[2], seq16);
        break;
    case Answer::Kind::Error:
        packet.assign(32, 0);
        packet[1] = a.errorCode;
        wire.Put16(&packet[2], seq16);
        wire.Put32(&packet[4], a.badValue);
        wire.Put16(&packet[8], request.size() > 1 ? request[1] : 0);
        packet[10] = request[0];
        break;
    case Answer::Kind::None: break;
    }
    return packet;
}

}  // namespace

std::uint8_t *ByteQueue::Room(std::size_t n) {
    if (start_ > 0 && start_ >= end_ / 2) {  // move what is left to the front now and then
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (bytes_.size() < end_ + n) bytes_.resize(end_ + n);
    return bytes_.data() + end_;
}

std::uint8_t *ByteQueue::Room(std::size_t least, std::size_t most, std::size_t *got) {
    std::uint8_t *at = Room(least);
    *got = std::min(most, bytes_.size() - end_);
    return at;
}

void ByteQueue::Append(const std::uint8_t *p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(Room(n), p, n);
    Used(n);
}

void ByteQueue::Consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
}

// Requests the proxy writes into a connection of its own accord.
enum class Proxy::Own : std::uint8_t {
    Drawing,        // the driver's, before the client's request; errors dropped
    ChangeMarker,   // after a window change: its reply tells Xvfb has done it
    RoundMarker,    // the same, for a change made in a round (change_rounds.h)
    GrabMarker,     // after a GrabServer: its reply tells the grab has begun
    SegmentMarker,  // after drawings from a segment: its reply tells Xvfb is done with them
    RoundTrip,      // its reply tells Xvfb has answered every request before it
};

struct Proxy::Connection {
    std::uint64_t id = 0;
    int client = -1, server = -1;
    int pid = 0;  // the client's process (0: not known, as over TCP)
    Wire wire;
    bool clientSetUp = false, serverSetUp = false;
    ByteQueue fromClient, fromServer, toClient, toServer;
    Descriptors toServerFds, toClientFds;  // read from one side, for the other
    ClientIds ids;
    std::uint64_t requests = 0;  // requests the client sent, as Xlib numbers them
    std::uint64_t sent = 0;      // requests Xvfb got, as it numbers them: the proxy's own included
    std::uint64_t answered = 0;  // Xvfb's number in the latest packet read from it
    std::size_t roundTrips = 0;  // of the proxy's own, unanswered
    bool unansweredFull = false;  // the client's requests wait for Xvfb to answer (kMaxUnanswered)
    std::size_t maxRequestBytes = 0;  // from the set-up, then from BIG-REQUESTS
    // BIG-REQUESTS as the client negotiates it: its major opcode once known,
    // and the requests whose replies tell it.
    std::optional<std::uint8_t> bigRequests;
    std::uint64_t bigRequestsQuery = 0, bigRequestsEnable = 0;
    // Its requests whose replies the proxy rewrites, unanswered:
    // ListExtensions, with the emulated extensions offered when it came, and
    // GetWindowAttributes, whose all-event-masks are the clients' own.
    struct Rewrite {
        std::uint64_t sequence;
        std::uint8_t opcode;
        std::vector<std::string> names;  // ListExtensions
        std::uint32_t window = 0;        // GetWindowAttributes
    };
    std::deque<Rewrite> rewrites;
    bool bigRequestsOn = false;  // from its BigReqEnable on, as Xvfb reads the requests after it
    std::size_t headBytes = 0;   // of the request at the front of fromClient, while it is incomplete
    std::uint64_t skipping = 0;  // bytes yet to come of a request over the maximum, not kept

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

    // The proxy's own requests not yet passed, by Xvfb's number, and how
    // many have passed: Xvfb's numbers less those are the client's.
    struct Injected {
        std::uint64_t sequence;
        Own kind;
    };
    std::deque<Injected> injected;
    std::uint64_t injectedPassed = 0;
    std::size_t markers = 0;       // change markers unanswered
    std::size_t roundMarkers = 0;  // of those, of changes made in a round
    std::uint64_t round = 0;       // the latest round it made a change in
    bool changeWaiting = false;    // its window change waits for a round

    bool awaiting = false;     // a job decides the request at the head
    bool grabWaiting = false;  // its GrabServer waits (MayGrab)
    bool mayHoldGrab = false;  // from its GrabServer on, until its UngrabServer
    bool broken = false;       // to be closed

    struct Held {
        std::vector<std::uint8_t> packet;
        std::uint64_t fence = 0;  // waits for a fence started at this tick or later
        std::uint64_t job = 0;    // waits for this job's answer
        std::uint64_t note = 0;   // waits for the driver's note of a request before it
        std::uint64_t round = 0;  // waits for the end of this round of its changes
    };
    std::uint64_t lastNote = 0, notesDone = 0;  // of its notes (jobs, in order)
    std::deque<Held> held;
    std::size_t heldBytes = 0;

    ~Connection() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

Proxy::Proxy(std::string xvfbSocket, ExtensionServer &extensions)
    : xvfbSocket_(std::move(xvfbSocket)), ext_(extensions) {
    // Numbers from 100 on, apart for each process, so that servers started
    // side by side seldom try the same one.
    claim_ = std::make_unique<DisplayClaim>(100 + int(getpid() % 700), 200);
    display_ = claim_->Number();
    listener_ = claim_->AbstractListener();
    fileListener_ = claim_->FileListener();
    tcpListener_ = claim_->TcpListener();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    done_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    worker_ = std::make_unique<Worker>(ext_.ControlFd(), [this] {
        ext_.ControlReadable();
        auto detaches = ext_.EndOfJob();
        if (!detaches.empty()) Complete([this, detaches] { Detach(detaches); });
    });
    thread_ = std::thread([this] { Run(); });
}

Proxy::~Proxy() {
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) std::perror("emulated X server: wake");
    thread_.join();
    ext_.EndChanges();  // and no hold for changes calls back
    worker_.reset();    // its last jobs' completions are dropped
    connections_.clear();
    close(wake_);
    close(done_);
}

void Proxy::PostJob(std::function<std::function<void()>()> job) {
    worker_->Post([this, job = std::move(job)] {
        auto then = job();
        auto detaches = ext_.EndOfJob();
        Complete([this, then = std::move(then), detaches = std::move(detaches)] {
            if (then) then();
            Detach(detaches);
        });
    });
}

void Proxy::Complete(std::function<void()> done) {
    {
        std::lock_guard lock(doneMu_);
        completions_.push_back(std::move(done));
    }
    std::uint64_t one = 1;
    if (write(done_, &one, sizeof one) < 0 && errno != EAGAIN) std::perror("emulated X server: completion");
}

Proxy::Connection *Proxy::Find(std::uint64_t id) {
    for (auto &c : connections_)
        if (c->id == id) return c.get();
    return nullptr;
}

namespace {

// A connection to Xvfb's socket.  A connect a signal interrupts is made
// again (under qemu-user even a signal the program ignores can interrupt
// it); -1 with errno set when Xvfb cannot be reached.
int ConnectTo(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 || errno == EISCONN) return fd;
        if (errno != EINTR) break;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

void Proxy::Accept(int listener) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Small replies go out at once, as an X server sends them.
    const int on = 1;
    if (listener == tcpListener_) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int server = ConnectTo(xvfbSocket_);
    if (server < 0) {
        // The client's connection closes at once, rather than wait for a set-up that never comes.
        std::fprintf(stderr, "emulated X server: cannot reach Xvfb at %s: %s\n", xvfbSocket_.c_str(),
                     std::strerror(errno));
        close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    if (ucred peer{}; listener == listener_) {
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) c->pid = peer.pid;
    }
    c->id = nextConnection_++;
    c->client = fd;
    c->server = server;
    NonBlocking(c->server);
    connections_.push_back(std::move(c));
}

namespace {

// Reads what is there, and the descriptors that came with it; false when
// the peer closed, or passed more descriptors than `fds` keeps.
bool ReadSome(int fd, ByteQueue &into, Descriptors &fds) {
    for (;;) {
        std::size_t roomBytes = 0;
        std::uint8_t *room = into.Room(kLeastRead, kReadChunk, &roomBytes);
        alignas(cmsghdr) char control[Descriptors::kControlBytes];
        iovec iov{room, roomBytes};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        into.Used(n > 0 ? std::size_t(n) : 0);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;
        if ((msg.msg_controllen > 0 || (msg.msg_flags & MSG_CTRUNC)) && !fds.Take(msg)) {
            std::fprintf(stderr, "emulated X server: file descriptors cut short, or more than %zu passed ahead of the "
                                 "requests or replies that take them; closing the connection\n",
                         Descriptors::kMaxWaiting);
            return false;
        }
        if (std::size_t(n) < roomBytes) return true;
    }
}

// Writes what the socket takes now, the descriptors read from the other
// side with the first bytes.
bool Flush(int fd, ByteQueue &out, Descriptors &fds) {
    while (!out.empty()) {
        ssize_t n = fds.Send(fd, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        out.Consume(std::size_t(n));
    }
    return true;
}

// The next event usually follows the last within microseconds (the answer
// to what was just relayed), sooner than the thread could be put to sleep
// and woken again, which would happen twice in every round trip through the
// proxy.  So the loop looks again without sleeping for this long before it
// blocks.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

// poll, first without sleeping for kLookBeforeSleeping.
int PollLookingFirst(std::vector<pollfd> &fds, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    for (;;) {
        const int ready = poll(fds.data(), fds.size(), 0);
        if (ready != 0) return ready;
        if (std::chrono::steady_clock::now() >= until) return poll(fds.data(), fds.size(), timeoutMs);
    }
}

}  // namespace

// ---- from the client ----

bool Proxy::ParseRequests(Connection &c) {
    ByteQueue &in = c.fromClient;
    if (!c.clientSetUp) {
        if (in.size() < kSetupRequestBytes) return true;
        c.wire.big = in.data()[0] == 'B';
        std::size_t total = kSetupRequestBytes + Pad4(c.wire.U16(in.data() + 6)) + Pad4(c.wire.U16(in.data() + 8));
        if (in.size() < total) return true;
        c.toServer.Append(in.data(), total);
        in.Consume(total);
        c.clientSetUp = true;
    }
    if (c.skipping) {
        const auto n = std::size_t(std::min<std::uint64_t>(c.skipping, in.size()));
        in.Consume(n);
        if ((c.skipping -= n) > 0) return true;
    }
    c.headBytes = 0;
    while (!c.awaiting && !c.grabWaiting && in.size() >= 4 && MayForward(c)) {
        const std::uint8_t *at = in.data();
        std::uint64_t words = c.wire.U16(at + 2);
        if (words == 0 && !c.bigRequestsOn) {
            LengthZero(c, at);
            in.Consume(4);
            continue;
        }
        if (words == 0) {  // BIG-REQUESTS: the length follows as 32 bits
            if (in.size() < 8) break;
            words = c.wire.U32(at + 4);
            if (words < 2) return false;
        }
        std::uint64_t bytes = words * 4;
        if (c.maxRequestBytes && bytes > c.maxRequestBytes) {
            OverMaximum(c, at, bytes);
            return ParseRequests(c);
        }
        if (in.size() < bytes) {
            c.headBytes = std::size_t(bytes);  // read on until it is whole, however large
            break;
        }
        if (!Request(c, std::vector<std::uint8_t>(at, at + bytes))) break;
        in.Consume(std::size_t(bytes));
    }
    return true;
}

std::uint64_t Proxy::Counted(Connection &c, std::size_t bytes) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    requestBytes_.fetch_add(bytes, std::memory_order_relaxed);
    return ++c.requests;
}

// Fewer than 2^16 of Xvfb's numbers unanswered, or a round trip of the
// proxy's own under way for the client's requests to wait on.
bool Proxy::MayForward(Connection &c) {
    if (c.sent - c.answered < kMaxUnanswered) return true;
    c.unansweredFull = true;
    if (!c.roundTrips) RoundTrip(c);
    return false;
}

void Proxy::RoundTrip(Connection &c) {
    Inject(c, GetInputFocus(c.wire), Own::RoundTrip);
    ++c.roundTrips;
}

// Length 0 without BIG-REQUESTS: Xvfb takes 4 bytes and answers BadLength
// (BadRequest for an opcode it does not know), nothing more.  An emulated
// extension's request gets BadLength, as a request of Xvfb's own.
void Proxy::LengthZero(Connection &c, const std::uint8_t *at) {
    std::vector<std::uint8_t> request(at, at + 4);
    const std::uint64_t sequence = Counted(c, request.size());
    if (at[0] >= 128 && ext_.ByOpcode(at[0])) {
        if (c.replaced.size() == kReplacedKept) c.replaced.pop_front();
        c.replaced.push_back({sequence, false, at[0], at[1]});
        request[0] = kGetInputFocus;
    }
    Write(c, request);
}

// A request longer than the connection may send: Xvfb skips it and answers
// BadLength.  It is not kept here, whatever its size: a GetInputFocus too
// long draws that error in its place.
void Proxy::OverMaximum(Connection &c, const std::uint8_t *at, std::uint64_t bytes) {
    const std::uint64_t sequence = Counted(c, std::size_t(std::min<std::uint64_t>(bytes, SIZE_MAX)));
    if (c.replaced.size() == kReplacedKept) c.replaced.pop_front();
    c.replaced.push_back({sequence, false, at[0], std::uint16_t(at[0] >= 128 ? at[1] : 0)});
    std::vector<std::uint8_t> tooLong = {kGetInputFocus, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c.wire.Put32(&tooLong[4], 3);
    Write(c, tooLong);
    const std::size_t n = std::size_t(std::min<std::uint64_t>(bytes, c.fromClient.size()));
    c.fromClient.Consume(n);
    c.skipping = bytes - n;
}

bool Proxy::Request(Connection &c, const std::vector<std::uint8_t> &request) {
    std::uint8_t opcode = request[0];
    if (opcode == kGrabServer && !MayGrab(c)) return false;
    if (ext_.ChangesWindows(request) && !MayChange(c)) return false;
    std::uint64_t sequence = Counted(c, request.size());
    if (opcode == kQueryExtension && request.size() >= 8) {
        std::size_t n = c.wire.U16(&request[4]);
        if (8 + n <= request.size()) {
            std::string name(reinterpret_cast<const char *>(&request[8]), n);
            if (name == "BIG-REQUESTS") c.bigRequestsQuery = sequence;
            if (auto ours = ext_.Offered(name)) {
                Filler(c, sequence, true, *ours, request);
                return true;
            }
        }
    } else if (opcode >= 128) {
        if (auto ours = ext_.ByOpcode(opcode)) {
            ext_.Received(*ours, request, sequence);
            if (*ours == Extension::Zelext && request.size() > 1 && request[1] == minor::kZelDrawableFlush)
                AwaitFlush(c, *ours, request, sequence);
            else
                Filler(c, sequence, false, *ours, request);
            return true;
        }
        if (c.bigRequests && opcode == *c.bigRequests && request[1] == 0) {
            c.bigRequestsEnable = sequence;
            c.bigRequestsOn = c.bigRequestsOn || request.size() == 4;
        }
        if (ext_.Watches(request, c.wire)) {
            AwaitOther(c, request);
            return true;
        }
    } else {
        if (opcode == kListExtensions) c.rewrites.push_back({sequence, opcode, OfferedNames(ext_)});
        if (opcode == kGetWindowAttributes && request.size() >= 8)
            c.rewrites.push_back({sequence, opcode, {}, c.wire.U32(&request[4])});
        selections_.Request(c.id, request, c.wire);
        switch (ext_.CoreInterest(opcode)) {
        case ExtensionServer::Interest::Replace: {
            auto d = ext_.Decide(request, c.wire, c.id);
            if (d.kind == ExtensionServer::Decision::Kind::Ask) {
                AwaitCore(c, request, sequence);
                return true;
            }
            if (d.kind == ExtensionServer::Decision::Kind::Replace) {
                if (c.replaced.size() == kReplacedKept) c.replaced.pop_front();
                c.replaced.push_back({sequence, false, opcode, 0});
                Write(c, d.replacement);
                Forwarded(c, request);
                return true;
            }
            break;
        }
        case ExtensionServer::Interest::Note: {
            // Not waited for, but a reply after it waits for it.
            ext_.Decide(request, c.wire, c.id);
            const std::uint64_t note = c.lastNote = nextJob_++;
            PostJob([this, request, note, wire = c.wire, max = c.maxRequestBytes, id = c.id] {
                ext_.CoreRequest(request, wire, max, id);
                return [this, note, id] {
                    if (Connection *c = Find(id)) {
                        c->notesDone = note;
                        ReleaseHeld(*c);
                    }
                };
            });
            break;
        }
        case ExtensionServer::Interest::None: break;
        }
    }
    Write(c, request);
    Forwarded(c, request);
    return true;
}

void Proxy::Write(Connection &c, const std::vector<std::uint8_t> &request) {
    c.toServer.Append(request);
    ++c.sent;
}

void Proxy::Inject(Connection &c, const std::vector<std::uint8_t> &request, Own kind) {
    Write(c, request);
    c.injected.push_back({c.sent, kind});
}

// What follows a request's going to Xvfb: a marker after a window change,
// the grab's bookkeeping.
void Proxy::Forwarded(Connection &c, const std::vector<std::uint8_t> &request) {
    const std::uint8_t opcode = request[0];
    if (ext_.ChangesWindows(request)) {
        const bool inRound = rounds_.InRound();  // else its client holds the lock (MayChange)
        Inject(c, GetInputFocus(c.wire), inRound ? Own::RoundMarker : Own::ChangeMarker);
        ++c.markers;
        ++changesInFlight_;
        if (inRound) {
            ++c.roundMarkers;
            rounds_.Sent();
        }
    }
    if (opcode == kGrabServer) {
        c.mayHoldGrab = true;
        Inject(c, GetInputFocus(c.wire), Own::GrabMarker);
        grab_ = Grab::Confirming;
        grabber_ = c.id;
    } else if (opcode == kUngrabServer && c.mayHoldGrab) {
        c.mayHoldGrab = false;
        RetryGrabs();
    }
}

// One GetInputFocus keeps Xvfb's numbering equal to the client's; its reply
// is the request's turn.
void Proxy::Filler(Connection &c, std::uint64_t sequence, bool query, Extension e,
                   const std::vector<std::uint8_t> &request) {
    Write(c, GetInputFocus(c.wire));
    c.pending.push_back({sequence, query, e, request});
}

void Proxy::AwaitFlush(Connection &c, Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) {
    c.awaiting = true;
    PostJob([this, e, request, sequence, wire = c.wire, max = c.maxRequestBytes, id = c.id] {
        auto replacement = ext_.Replace(e, request, wire, max, id);
        return [this, e, request, sequence, id, replacement = std::move(replacement)] {
            Connection *c = Find(id);
            if (!c) return;
            if (replacement) {
                if (c->replaced.size() == kReplacedKept) c->replaced.pop_front();
                c->replaced.push_back({sequence, true, request[0], request[1]});
                Write(*c, *replacement);
            } else {
                Filler(*c, sequence, false, e, request);
            }
            Resume(*c);
        };
    });
}

void Proxy::AwaitCore(Connection &c, const std::vector<std::uint8_t> &request, std::uint64_t sequence) {
    c.awaiting = true;
    PostJob([this, request, sequence, wire = c.wire, max = c.maxRequestBytes, id = c.id] {
        auto replacement = ext_.CoreRequest(request, wire, max, id);
        return [this, request, sequence, id, replacement = std::move(replacement)] {
            Connection *c = Find(id);
            if (!c) return;
            if (replacement) {
                if (c->replaced.size() == kReplacedKept) c->replaced.pop_front();
                c->replaced.push_back({sequence, false, request[0], 0});
                Write(*c, *replacement);
            } else {
                Write(*c, request);
            }
            Forwarded(*c, request);
            Resume(*c);
        };
    });
}

void Proxy::AwaitOther(Connection &c, const std::vector<std::uint8_t> &request) {
    c.awaiting = true;
    PostJob([this, request, wire = c.wire, max = c.maxRequestBytes, id = c.id] {
        auto before = ext_.OtherExtensionRequest(request, wire, max, id);
        return [this, request, id, before = std::move(before)] {
            Connection *c = Find(id);
            if (!c) return;
            if (before) Inject(*c, *before, Own::Drawing);
            Write(*c, request);
            Resume(*c);
        };
    });
}

void Proxy::Resume(Connection &c) {
    c.awaiting = false;
    if (!ParseRequests(c)) Close(c);
}

// ---- grabs ----

// Only one grab is under way at a time, and none begins while the driver's
// thread may have a request in Xvfb's hands.
bool Proxy::MayGrab(Connection &c) {
    if (grab_ == Grab::Ready && grabber_ == c.id) {
        grab_ = Grab::Open;  // Forwarded moves on to Confirming
        return true;
    }
    c.grabWaiting = true;
    // Every reply of the client's read first: then the grab marker's reply,
    // which the driver's thread waits for, waits for none of them.
    if (c.answered < c.sent) {
        if (!c.roundTrips) RoundTrip(c);
        return false;
    }
    bool another = std::any_of(connections_.begin(), connections_.end(),
                               [&](const auto &o) { return o.get() != &c && o->mayHoldGrab; });
    // Nor while a round of changes holds the lock: the grab would keep
    // Xvfb from the round's changes, and the clients from the lock.
    if (grab_ != Grab::Open || another || rounds_.InRound()) return false;
    grab_ = Grab::Draining;
    grabber_ = c.id;
    worker_->Hold([this] { Complete([this] { WorkerHeld(); }); });
    return false;
}

void Proxy::WorkerHeld() {
    Connection *c = Find(grabber_);
    if (!c) {
        GrabConfirmed();
        return;
    }
    grab_ = Grab::Ready;
    c->grabWaiting = false;
    if (!ParseRequests(*c)) Close(*c);
}

void Proxy::GrabConfirmed() {
    grab_ = Grab::Open;
    grabber_ = 0;
    worker_->Release();
    RetryGrabs();
}

void Proxy::RetryGrabs() {
    for (std::size_t i = 0; i < connections_.size() && grab_ == Grab::Open; ++i) {
        Connection &c = *connections_[i];
        if (!c.grabWaiting) continue;
        c.grabWaiting = false;
        if (!ParseRequests(c)) Close(c);
    }
}

// ---- window changes (change_rounds.h) ----

// A change goes on in the open round, or at once when its own client holds
// the lock (it may wait for the change's answers while it holds it: its
// frames then go where it finds the window, as on a board); else it waits.
bool Proxy::MayChange(Connection &c) {
    c.changeWaiting = false;
    if (!rounds_.InRound() && ext_.LockHeldByClient(c.pid, c.ids)) return true;
    c.changeWaiting = true;
    if (GrabbedByAnother(c)) return false;
    bool ask = false;
    if (rounds_.Take(&ask)) {
        c.changeWaiting = false;
        c.round = rounds_.Current();
        return true;
    }
    if (ask) ext_.HoldLockForChanges([this] { Complete([this] { RoundOpened(); }); });
    return false;
}

void Proxy::RoundOpened() {
    rounds_.Open();
    RetryChanges();
    CloseRoundIfFinished();  // when nothing went in it
}

void Proxy::RetryChanges() {
    for (auto &c : connections_)
        if (c->changeWaiting && !ParseRequests(*c)) Close(*c);
}

// Once Xvfb has done every change of the round, the driver takes in their
// events and writes the stamps, and the lock is given back; the replies
// after the changes go to their clients after that.
void Proxy::CloseRoundIfFinished() {
    if (!rounds_.Finished()) return;
    rounds_.Close();
    PostJob([this] {
        const std::uint64_t start = clock_.load();
        ext_.Fence();
        ext_.EndChanges();
        return [this, start] { RoundEnded(start); };
    });
}

void Proxy::RoundEnded(std::uint64_t fenceStart) {
    rounds_.Ended();
    FenceDone(fenceStart);
    RetryChanges();  // the first of them asks for the lock again
}

// A grab under way or about to begin, of a client other than c's.
bool Proxy::GrabbedByAnother(const Connection &c) const {
    if (grab_ != Grab::Open && grabber_ != c.id) return true;
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const auto &o) { return o.get() != &c && o->mayHoldGrab; });
}

// ---- from Xvfb ----

bool Proxy::ServerInput(Connection &c) {
    if (!ReadSome(c.server, c.fromServer, c.toClientFds)) return false;
    ByteQueue &in = c.fromServer;
    if (!c.serverSetUp) {
        if (in.size() < 8) return true;
        std::uint8_t *p = in.data();
        std::size_t total = 8 + std::size_t(c.wire.U16(p + 6)) * 4;
        if (in.size() < total) return true;
        if (p[0] == 1 && total >= 28) {
            c.ids = {c.wire.U32(p + 12), c.wire.U32(p + 16)};
            c.maxRequestBytes = std::size_t(c.wire.U16(p + 26)) * 4;
            selections_.SetUpReply(p, total, c.wire);
        }
        c.toClient.Append(p, total);
        in.Consume(total);
        c.serverSetUp = true;
    }
    while (in.size() >= 32) {
        std::uint8_t *p = in.data();
        std::uint8_t type = p[0] & 0x7f;
        std::uint64_t bytes = 32;
        if (type == 1 || type == 35) bytes += std::uint64_t(c.wire.U32(p + 4)) * 4;  // reply, generic event
        if (in.size() < bytes) break;
        ServerPacket(c, p, std::size_t(bytes));
        in.Consume(std::size_t(bytes));
    }
    if (c.unansweredFull && c.sent - c.answered < kMaxUnanswered / 2) {
        c.unansweredFull = false;
        return ParseRequests(c);
    }
    return true;
}

// While its grab is confirmed, a connection's side of Xvfb is read past the
// backlog: only events can come before the marker's reply (MayGrab), and
// the driver's thread waits for that reply.
std::size_t Proxy::ServerBacklog(const Connection &c) const {
    return grab_ == Grab::Confirming && grabber_ == c.id ? 2 * kMaxBacklog : kMaxBacklog;
}

void Proxy::ServerPacket(Connection &c, std::uint8_t *packet, std::size_t size) {
    std::uint8_t type = packet[0] & 0x7f;
    bool reply = type == 0 || type == 1;
    if (type == kKeymapNotify) {
        ToClient(c, std::vector<std::uint8_t>(packet, packet + size));
        return;
    }
    // Xvfb's number, then the client's: less the proxy's own requests before.
    std::uint64_t theirs = c.answered = Widen(c.answered, c.wire.U16(packet + 2));
    while (!c.injected.empty() && c.injected.front().sequence < theirs) {
        c.injected.pop_front();
        ++c.injectedPassed;
    }
    bool afterOwn = !c.injected.empty() && c.injected.front().sequence == theirs;
    if (afterOwn && reply) {
        Own kind = c.injected.front().kind;
        c.injected.pop_front();
        ++c.injectedPassed;
        if (type == 1) OwnAnswered(c, kind);
        return;
    }
    std::uint64_t sequence = theirs - c.injectedPassed - (afterOwn ? 1 : 0);
    c.wire.Put16(packet + 2, std::uint16_t(sequence));

    while (!c.replaced.empty() && c.replaced.front().sequence < sequence) c.replaced.pop_front();
    if (type == 0 && !c.replaced.empty() && c.replaced.front().sequence == sequence) {
        const auto &r = c.replaced.front();
        if (r.dropErrors) return;
        std::vector<std::uint8_t> error(packet, packet + size);
        c.wire.Put16(&error[8], r.minor);
        error[10] = r.major;
        ToClient(c, std::move(error));
        return;
    }
    if (type == 1 && c.bigRequestsQuery && sequence == c.bigRequestsQuery && packet[8]) c.bigRequests = packet[9];
    if (type == 1 && c.bigRequestsEnable && sequence == c.bigRequestsEnable)
        c.maxRequestBytes = std::size_t(c.wire.U32(packet + 8)) * 4;
    while (reply && !c.rewrites.empty() && c.rewrites.front().sequence <= sequence) {
        auto rewrite = std::move(c.rewrites.front());
        c.rewrites.pop_front();
        if (type != 1 || rewrite.sequence != sequence) continue;
        if (rewrite.opcode == kListExtensions) {
            ToClient(c, ListingAlso(packet, size, c.wire, rewrite.names));
            return;
        }
        constexpr std::size_t kAllEventMasks = 32;
        if (size >= kAllEventMasks + 4)
            c.wire.Put32(packet + kAllEventMasks,
                         selections_.AllEventMasks(rewrite.window, c.wire.U32(packet + kAllEventMasks)));
    }
    if (reply && !c.pending.empty() && sequence == c.pending.front().sequence) {
        auto p = std::move(c.pending.front());
        c.pending.pop_front();
        if (p.queryExtension) {
            ExtensionCodes codes = ext_.Codes(p.extension);
            ToClient(c, AnswerPacket(c.wire, p.sequence, p.request,
                                     Answer::Reply(ReplyBuilder(c.wire)
                                                       .U8(8, 1)
                                                       .U8(9, codes.major)
                                                       .U8(10, codes.firstEvent)
                                                       .U8(11, codes.firstError)
                                                       .Finish())));
            return;
        }
        // Its answer takes the filler reply's place once the driver gave it.
        std::uint64_t job = nextJob_++;
        ToClient(c, {}, job);
        PostJob([this, job, p = std::move(p), wire = c.wire, ids = c.ids, id = c.id] {
            Answer a = ext_.Serve(p.extension, p.request, wire, ids);
            return [this, job, p, id, a = std::move(a)] {
                Connection *c = Find(id);
                if (!c) return;
                for (auto &h : c->held)
                    if (h.job == job) {
                        h.job = 0;
                        h.packet = AnswerPacket(c->wire, p.sequence, p.request, a);
                        c->heldBytes += h.packet.size();
                    }
                ReleaseHeld(*c);
            };
        });
        return;
    }
    ToClient(c, std::vector<std::uint8_t>(packet, packet + size));
}

void Proxy::OwnAnswered(Connection &c, Own kind) {
    switch (kind) {
    case Own::Drawing: break;
    case Own::ChangeMarker:
    case Own::RoundMarker:
        --c.markers;
        --changesInFlight_;
        lastDone_ = ++clock_;
        if (kind == Own::RoundMarker) {
            --c.roundMarkers;
            rounds_.Answered();
            CloseRoundIfFinished();
        }
        break;
    case Own::GrabMarker:
        if (grab_ == Grab::Confirming && grabber_ == c.id) GrabConfirmed();
        break;
    case Own::SegmentMarker: SegmentUserDone(c.id, false); break;
    case Own::RoundTrip: --c.roundTrips; break;
    }
}

// ---- to the client ----

void Proxy::ToClient(Connection &c, std::vector<std::uint8_t> packet, std::uint64_t job) {
    bool replyOrError = job || (!packet.empty() && (packet[0] & 0x7f) <= 1);
    Connection::Held h{std::move(packet), 0, job, 0};
    if (replyOrError ? NeedsFence(c) : EventNeedsFence()) {
        h.fence = ++clock_;
        RequestFence();
    }
    if (replyOrError && c.lastNote > c.notesDone) h.note = c.lastNote;
    if (replyOrError && c.round > rounds_.Done()) h.round = c.round;
    c.heldBytes += h.packet.size();
    c.held.push_back(std::move(h));
    ReleaseHeld(c);
}

void Proxy::ReleaseHeld(Connection &c) {
    while (!c.held.empty() && !c.held.front().job && c.held.front().fence <= covered_ &&
           c.held.front().note <= c.notesDone && c.held.front().round <= rounds_.Done()) {
        auto &packet = c.held.front().packet;
        if (!packet.empty() && (packet[0] & 0x7f) == 1) replies_.fetch_add(1, std::memory_order_relaxed);
        c.toClient.Append(packet);
        c.heldBytes -= packet.size();
        c.held.pop_front();
    }
}

// A client that sees the reply to a request after a window change sees that
// change's stamps too: the reply waits for a fence when a change of its own
// connection is under way, or any change is done since the latest fence
// started.
bool Proxy::NeedsFence(const Connection &c) const { return c.markers > 0 || lastDone_ > covered_; }

// An event may be the work of another connection's change that Xvfb has
// done but whose marker is yet to be answered: it waits for a fence while
// any change is under way.
bool Proxy::EventNeedsFence() const { return changesInFlight_ > 0 || lastDone_ > covered_; }

void Proxy::RequestFence() {
    if (fenceQueued_.exchange(true)) return;  // one queued, yet to start: it covers this reply
    PostJob([this] {
        fenceQueued_ = false;
        const std::uint64_t start = clock_.load();
        ext_.Fence();
        return [this, start] { FenceDone(start); };
    });
}

void Proxy::FenceDone(std::uint64_t start) {
    covered_ = std::max(covered_, start);
    for (auto &c : connections_) ReleaseHeld(*c);
}

// Xvfb serves its connections in no set order: a detaching on one
// connection may overtake another's drawing from the segment.  A segment
// one connection drew from is detached in that connection's stream after
// its drawings; any other on the control connection, once a marker after
// the drawings of each connection that drew from it has been answered.
void Proxy::Detach(const std::vector<ShmDetach> &detaches) {
    for (const ShmDetach &d : detaches) {
        Connection *only = d.users.size() == 1 ? Find(d.users[0]) : nullptr;
        if (only) {
            Inject(*only, ext_.ShmDetachRequest(d.segment, only->wire), Own::Drawing);
            continue;
        }
        SegmentWait wait{d.segment, {}};
        for (std::uint64_t id : d.users)
            if (Connection *c = Find(id)) {
                Inject(*c, GetInputFocus(c->wire), Own::SegmentMarker);
                wait.users.push_back(id);
            }
        if (wait.users.empty())
            DetachOnControl(d.segment);
        else
            segmentWaits_.push_back(std::move(wait));
    }
}

void Proxy::DetachOnControl(std::uint32_t segment) {
    PostJob([this, segment] {
        ext_.DetachOnControl(segment);
        return std::function<void()>();
    });
}

// A connection's markers are answered in the order they were written, which
// is the order of the waits.
void Proxy::SegmentUserDone(std::uint64_t connection, bool gone) {
    for (auto wait = segmentWaits_.begin(); wait != segmentWaits_.end();) {
        auto user = std::find(wait->users.begin(), wait->users.end(), connection);
        bool waited = user != wait->users.end();
        if (waited) wait->users.erase(user);
        if (!wait->users.empty()) {
            ++wait;
        } else {
            DetachOnControl(wait->segment);
            wait = segmentWaits_.erase(wait);
        }
        if (waited && !gone) return;
    }
}

// ---- the loop ----

void Proxy::Close(Connection &c) { c.broken = true; }

void Proxy::Run() {
    for (;;) {
        std::vector<pollfd> fds = {
            {wake_, POLLIN, 0}, {listener_, POLLIN, 0}, {done_, POLLIN, 0}, {tcpListener_, POLLIN, 0},
            {fileListener_, POLLIN, 0}};
        constexpr std::size_t kFirstConnection = 5;
        for (auto &c : connections_) {
            // A side whose output is backed up is not read from until it
            // drains, so that a client running ahead of Xvfb blocks on its
            // socket, as it would on a real server, instead of queueing
            // without bound here.
            // A request larger than the backlog is read until it is whole.
            short readClient =
                c->toServer.size() < kMaxBacklog && c->fromClient.size() < std::max(kMaxBacklog, c->headBytes)
                    ? POLLIN
                    : 0;
            // A round's marker is read whatever waits: the lock is held for it.
            short readServer = c->toClient.size() + c->heldBytes < ServerBacklog(*c) || c->roundMarkers ? POLLIN : 0;
            fds.push_back({c->client, short(readClient | (c->toClient.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({c->server, short(readServer | (c->toServer.empty() ? 0 : POLLOUT)), 0});
        }
        if (PollLookingFirst(fds, rounds_.Asking() ? kChangeRecheckMs : -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("emulated X server: poll");
            return;
        }
        if (fds[0].revents) return;
        if (rounds_.Asking()) RetryChanges();
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection &c = *connections_[i];
            short cr = fds[kFirstConnection + 2 * i].revents, sr = fds[kFirstConnection + 1 + 2 * i].revents;
            bool ok = true;
            if (cr & (POLLIN | POLLHUP | POLLERR))
                ok = ReadSome(c.client, c.fromClient, c.toServerFds) && ParseRequests(c);
            if (ok && (sr & (POLLIN | POLLHUP | POLLERR))) ok = ServerInput(c);
            if (!ok) c.broken = true;
        }
        if (fds[2].revents) {
            std::uint64_t count;
            if (read(done_, &count, sizeof count) < 0 && errno != EAGAIN) std::perror("emulated X server: completions");
            std::vector<std::function<void()>> done;
            {
                std::lock_guard lock(doneMu_);
                done.swap(completions_);
            }
            for (auto &f : done) f();
        }
        std::vector<std::unique_ptr<Connection>> alive;
        bool grabGone = false;
        for (auto &c : connections_) {
            bool ok = !c->broken && Flush(c->server, c->toServer, c->toServerFds) &&
                      Flush(c->client, c->toClient, c->toClientFds);
            if (ok) {
                alive.push_back(std::move(c));
                continue;
            }
            // Xvfb frees its resources, and its windows go with them.
            selections_.Gone(c->id);
            SegmentUserDone(c->id, true);
            changesInFlight_ -= c->markers;
            rounds_.Answered(c->roundMarkers);
            lastDone_ = ++clock_;
            PostJob([this, ids = c->ids] {
                ext_.ClientGone(ids);
                return std::function<void()>();
            });
            // Xvfb ends its grab; one waiting for the driver's thread ends in
            // WorkerHeld.
            grabGone = grabGone || (grabber_ == c->id && grab_ != Grab::Draining);
        }
        connections_ = std::move(alive);
        CloseRoundIfFinished();
        if (grabGone) GrabConfirmed();
        RetryGrabs();
        if (rounds_.Closed()) RetryChanges();  // those that waited for a grab to end
        if (fds[1].revents) Accept(listener_);
        if (fds[3].revents) Accept(tcpListener_);
        if (fds[4].revents) Accept(fileListener_);
    }
}

}  // namespace emux

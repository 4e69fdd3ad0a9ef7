// The X protocol proxy in front of Xvfb: one Xvfb connection per client,
// requests framed (BIG-REQUESTS included) and counted, and the requests of
// the emulated extensions taken out of the stream.  Each of them is replaced
// by one GetInputFocus, whose reply (proof that Xvfb has processed every
// request before it) is replaced by the extension's answer, or dropped.
// A request without a reply may instead be replaced by another request
// without a reply (the driver drawing video memory), which keeps the
// numbering just as well.  The proxy also writes requests of its own into
// a connection (the driver's drawing before a damage report, markers whose
// replies tell when Xvfb got somewhere); the numbers of what Xvfb sends
// back are turned into the client's own.
//
// The proxy's thread never waits on Xvfb or on a client: every socket is
// non-blocking with a queue each way, written as the socket takes it, and
// the driver's work runs on a thread of its own (Worker).  What waits for
// that work is held back on its own connection only: a request the driver
// may replace, an extension's answer, a reply or event that may follow a
// window change (a fence: see below), and a window change, which waits for
// the hardware lock (change_rounds.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "change_rounds.h"
#include "emu_xserver.h"
#include "event_selections.h"
#include "wire.h"

namespace emux {

// What replaces the filler's reply.
struct Answer {
    enum class Kind { Reply, Error, None } kind = Kind::None;
    std::vector<std::uint8_t> bytes;  // Reply: the whole reply, sequence number filled in on the way out
    std::uint8_t errorCode = 0;
    std::uint32_t badValue = 0;

    static Answer Reply(std::vector<std::uint8_t> bytes) { return {Kind::Reply, std::move(bytes), 0, 0}; }
    static Answer Error(std::uint8_t code, std::uint32_t value = 0) { return {Kind::Error, {}, code, value}; }
    static Answer None() { return {}; }
};

// A client connection as the X server knows its resources: the X ids it
// allocates, from its set-up reply (no ids before that).
struct ClientIds {
    std::uint32_t base = 0, mask = 0;
    bool Owns(std::uint32_t id) const { return mask != 0 && (id & ~mask) == base; }
};

struct ExtensionCodes {
    std::uint8_t major, firstEvent, firstError;
};

// A segment of shared memory Xvfb should let go of, and the connections that
// drew from it (0: the driver's control connection), whose drawings the
// detaching follows.
struct ShmDetach {
    std::uint32_t segment;
    std::vector<std::uint64_t> users;
};

// The side of the proxy that serves the emulated extensions.  The first
// group runs on the proxy's thread and never asks Xvfb anything; the second
// runs on the driver's thread (Worker), where a call may wait on Xvfb while
// the proxy holds back only what waits for its outcome.  `connection` names
// a client connection, never 0.
class ExtensionServer {
public:
    virtual ~ExtensionServer() = default;

    // ---- the proxy's thread ----
    // The extension offered under this name, if it is offered now.
    virtual std::optional<Extension> Offered(const std::string &name) = 0;
    // The extension whose major opcode this is, if it is offered now.
    virtual std::optional<Extension> ByOpcode(std::uint8_t major) = 0;
    virtual ExtensionCodes Codes(Extension e) = 0;
    // A request of an offered extension arrived (before its turn in Xvfb).
    virtual void Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) = 0;
    // What a core request means to the driver: nothing, a note for it
    // (CoreRequest, whose replacement is not waited for), or a request it
    // may replace (CoreRequest before the request goes on).
    enum class Interest { None, Note, Replace };
    virtual Interest CoreInterest(std::uint8_t opcode) = 0;
    // After the request, some window's geometry, stacking, visibility or
    // shape may differ.
    virtual bool ChangesWindows(const std::vector<std::uint8_t> &request) = 0;
    // A core request of interest as far as it can be decided here: it goes
    // on (Forward), goes in the form of `replacement` (Replace, as for
    // CoreRequest), or waits for CoreRequest (Ask).  Runs before any later
    // request of any connection is read.
    struct Decision {
        enum class Kind { Forward, Replace, Ask } kind = Kind::Ask;
        std::vector<std::uint8_t> replacement;
    };
    virtual Decision Decide(const std::vector<std::uint8_t> &request, Wire wire, std::uint64_t connection) = 0;
    // A request of one of Xvfb's own extensions that OtherExtensionRequest
    // must see before it goes on.
    virtual bool Watches(const std::vector<std::uint8_t> &request, Wire wire) = 0;
    // The request that detaches `segment`, in the connection's byte order.
    virtual std::vector<std::uint8_t> ShmDetachRequest(std::uint32_t segment, Wire wire) = 0;
    // Whether the client holds the hardware lock now, with a context it
    // made or from its process `pid` (0: not known, as over TCP): its
    // window changes go on at once, as it may wait for their answers while
    // it holds the lock.
    virtual bool LockHeldByClient(int pid, const ClientIds &client) = 0;
    // The lock for window changes: `held` runs, on another thread, once the
    // server holds it, taken ahead of the clients waiting for it.  Never
    // waits.  The next hold is asked for after EndChanges.
    virtual void HoldLockForChanges(std::function<void()> held) = 0;

    // ---- the driver's thread ----
    // A request of ours: the one request without a reply that goes to Xvfb
    // in its place, or nullopt for the filler and Serve at its reply.
    // Errors Xvfb reports for the replacement are dropped.
    // `maxRequestBytes` is the longest request the connection may send now.
    virtual std::optional<std::vector<std::uint8_t>> Replace(Extension e, const std::vector<std::uint8_t> &request,
                                                             Wire wire, std::size_t maxRequestBytes,
                                                             std::uint64_t connection) = 0;
    // Its turn: Xvfb has processed everything the client sent before it.
    virtual Answer Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                         const ClientIds &client) = 0;
    // A watched request of one of Xvfb's own extensions: a request without
    // a reply to go to Xvfb just before it, if any.
    virtual std::optional<std::vector<std::uint8_t>> OtherExtensionRequest(const std::vector<std::uint8_t> &request,
                                                                           Wire wire, std::size_t maxRequestBytes,
                                                                           std::uint64_t connection) = 0;
    // A core request it has an interest in: for Interest::Replace, the one
    // request without a reply that goes to Xvfb in its place (its errors
    // reach the client as the original's), or nullopt when it goes itself.
    virtual std::optional<std::vector<std::uint8_t>> CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                                 std::size_t maxRequestBytes,
                                                                 std::uint64_t connection) = 0;
    // Xvfb has answered a request sent after every window change the
    // replies waiting for this have followed: take in what the changes did
    // to the drawables, and have the stamps written.
    virtual void Fence() = 0;
    // The end of the hold for window changes (any thread): the stamps
    // written, the lock given back; a hold not yet begun is dropped.
    virtual void EndChanges() = 0;
    // The client's connection closed: Xvfb frees its resources.
    virtual void ClientGone(const ClientIds &client) = 0;
    // The control connection has something to read.
    virtual int ControlFd() = 0;
    virtual void ControlReadable() = 0;
    // The end of every job: segments to detach since the last call, and the
    // control connection settled.
    virtual std::vector<ShmDetach> EndOfJob() = 0;
    virtual void DetachOnControl(std::uint32_t segment) = 0;
};

// Bytes waiting for one side of a connection, taken from the front.  Its
// buffer only grows: the room handed out past the bytes it holds is reused
// as it is, never cleared, so that a read costs what it brings.
class ByteQueue {
public:
    std::uint8_t *data() { return bytes_.data() + start_; }
    std::size_t size() const { return end_ - start_; }
    bool empty() const { return size() == 0; }
    void Append(const std::uint8_t *p, std::size_t n);
    void Append(const std::vector<std::uint8_t> &v) { Append(v.data(), v.size()); }
    // Room for n more bytes at the end; Used(k) keeps the first k of them.
    std::uint8_t *Room(std::size_t n);
    // Room for `least` to `most` more bytes, as much as it has without
    // growing beyond `least`: *got says how many.
    std::uint8_t *Room(std::size_t least, std::size_t most, std::size_t *got);
    void Used(std::size_t kept) { end_ += kept; }
    void Consume(std::size_t n);

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0, end_ = 0;  // what it holds: [start_, end_)
};

class DisplayClaim;
class Worker;

class Proxy {
public:
    // Listens on a free display number, taken as X servers take one
    // (display_claim.h): on its Unix sockets and on TCP on the loopback;
    // throws std::runtime_error.
    Proxy(std::string xvfbSocket, ExtensionServer &extensions);
    ~Proxy();
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    int Display() const { return display_; }
    // Requests the clients sent, and replies they received (the extensions'
    // answers included), over all connections since the start.
    std::uint64_t Requests() const { return requests_.load(std::memory_order_relaxed); }
    std::uint64_t Replies() const { return replies_.load(std::memory_order_relaxed); }
    // Bytes of those requests, as the clients sent them.
    std::uint64_t RequestBytes() const { return requestBytes_.load(std::memory_order_relaxed); }

private:
    struct Connection;
    enum class Own : std::uint8_t;
    void Run();
    void Accept(int listener);
    Connection *Find(std::uint64_t id);
    void Close(Connection &c);
    // Requests, as far as nothing holds them back; false on a framing fault.
    bool ParseRequests(Connection &c);
    // false: the request waits where it is (not taken).
    bool Request(Connection &c, const std::vector<std::uint8_t> &request);
    // Counts a request of the client's: its number, as the client's.
    std::uint64_t Counted(Connection &c, std::size_t bytes);
    // Whether the client's next request may go to Xvfb now (16-bit numbers).
    bool MayForward(Connection &c);
    void RoundTrip(Connection &c);
    // Requests Xvfb answers with an error alone, framed as Xvfb frames them.
    void LengthZero(Connection &c, const std::uint8_t *at);
    void OverMaximum(Connection &c, const std::uint8_t *at, std::uint64_t bytes);
    void Write(Connection &c, const std::vector<std::uint8_t> &request);
    void Inject(Connection &c, const std::vector<std::uint8_t> &request, Own kind);
    void Forwarded(Connection &c, const std::vector<std::uint8_t> &request);
    void Filler(Connection &c, std::uint64_t sequence, bool query, Extension e, const std::vector<std::uint8_t> &request);
    void AwaitFlush(Connection &c, Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence);
    void AwaitCore(Connection &c, const std::vector<std::uint8_t> &request, std::uint64_t sequence);
    void AwaitOther(Connection &c, const std::vector<std::uint8_t> &request);
    void Resume(Connection &c);
    bool ServerInput(Connection &c);
    // Bytes for the client beyond which its side of Xvfb is not read.
    std::size_t ServerBacklog(const Connection &c) const;
    void ServerPacket(Connection &c, std::uint8_t *packet, std::size_t size);
    void OwnAnswered(Connection &c, Own kind);
    // Window changes (change_rounds.h): whether `c` may send its change now.
    bool MayChange(Connection &c);
    void RoundOpened();
    void RetryChanges();
    void CloseRoundIfFinished();
    void RoundEnded(std::uint64_t fenceStart);
    bool GrabbedByAnother(const Connection &c) const;
    // A packet for the client, held back while it waits for a fence, an
    // answer or the end of a round of its changes, or while what came
    // before it waits.
    void ToClient(Connection &c, std::vector<std::uint8_t> packet, std::uint64_t job = 0);
    void ReleaseHeld(Connection &c);
    bool NeedsFence(const Connection &c) const;
    bool EventNeedsFence() const;
    void RequestFence();
    void FenceDone(std::uint64_t start);
    // Grabs (worker.h): whether `c` may forward its GrabServer now.
    bool MayGrab(Connection &c);
    void WorkerHeld();
    void GrabConfirmed();
    void RetryGrabs();
    void Detach(const std::vector<ShmDetach> &detaches);
    void DetachOnControl(std::uint32_t segment);
    // A connection's marker after its drawings from the first segment it is
    // waited for has been answered, or (gone) the connection closed.
    void SegmentUserDone(std::uint64_t connection, bool gone);
    // Runs `job` on the driver's thread; what it returns runs on this one.
    void PostJob(std::function<std::function<void()>()> job);
    void Complete(std::function<void()> done);

    std::string xvfbSocket_;
    ExtensionServer &ext_;
    std::unique_ptr<DisplayClaim> claim_;  // owns the listeners
    int listener_ = -1, tcpListener_ = -1, fileListener_ = -1, wake_ = -1, done_ = -1, display_ = -1;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::uint64_t nextConnection_ = 1, nextJob_ = 1;
    EventSelections selections_;  // the clients', without the driver's
    std::atomic<std::uint64_t> requests_{0}, replies_{0}, requestBytes_{0};

    // Completions of jobs, for this thread.
    std::mutex doneMu_;
    std::vector<std::function<void()>> completions_;

    // Fences: a reply (or error) or event that may follow a window change
    // waits until a round trip on the control connection, sent after it
    // arrived, has been answered and the driver has taken in its events.
    // Times are ticks of clock_; a change counts from when Xvfb is known to
    // have done it (a marker after it answered) until a fence starts after
    // that.  A reply waits for its own connection's changes under way, an
    // event (which may be another client's change's) for any.
    std::atomic<std::uint64_t> clock_{0};
    std::atomic<bool> fenceQueued_{false};
    std::uint64_t covered_ = 0;       // the start of the latest fence done
    std::uint64_t lastDone_ = 0;      // when the latest change was known done
    std::size_t changesInFlight_ = 0;  // changes whose markers are unanswered, of every connection
    ChangeRounds rounds_;

    enum class Grab { Open, Draining, Ready, Confirming } grab_ = Grab::Open;
    std::uint64_t grabber_ = 0;  // the connection of that grab

    // Segments detached on the control connection once each connection
    // that drew from them has passed a marker after its drawings.
    struct SegmentWait {
        std::uint32_t segment;
        std::vector<std::uint64_t> users;  // whose markers are unanswered
    };
    std::vector<SegmentWait> segmentWaits_;

    std::unique_ptr<Worker> worker_;  // last: its jobs use the above
    std::thread thread_;
};

}  // namespace emux

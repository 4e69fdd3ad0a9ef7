// The X protocol proxy in front of Xvfb: one Xvfb connection per client,
// requests framed (BIG-REQUESTS included) and counted, and the requests of
// the emulated extensions taken out of the stream.  Each of them is replaced
// by one GetInputFocus, whose reply (proof that Xvfb has processed every
// request before it) is replaced by the extension's answer, or dropped.
// A request without a reply may instead be replaced by another request
// without a reply (the driver drawing video memory with PutImage), which
// keeps the numbering just as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu_xserver.h"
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

// The side of the proxy that serves the emulated extensions.
class ExtensionServer {
public:
    virtual ~ExtensionServer() = default;
    // The extension offered under this name, if it is offered now.
    virtual std::optional<Extension> Offered(const std::string &name) = 0;
    // The extension whose major opcode this is, if it is offered now.
    virtual std::optional<Extension> ByOpcode(std::uint8_t major) = 0;
    virtual ExtensionCodes Codes(Extension e) = 0;
    // A request of an offered extension arrived (before its turn in Xvfb).
    virtual void Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) = 0;
    // Then: the one request without a reply that goes to Xvfb in its place,
    // built now, or nullopt for the filler and Serve at its reply.  Errors
    // Xvfb reports for the replacement are dropped.  `maxRequestBytes` is
    // the longest request the connection may send now.
    virtual std::optional<std::vector<std::uint8_t>> Replace(Extension e, const std::vector<std::uint8_t> &request,
                                                             Wire wire, std::size_t maxRequestBytes) = 0;
    // Its turn: Xvfb has processed everything the client sent before it.
    virtual Answer Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                         const ClientIds &client) = 0;
    // A request of one of Xvfb's own extensions is about to go to it.
    virtual void OtherExtensionRequest(const std::vector<std::uint8_t> &request, Wire wire) = 0;
    // A core request arrived: the one request without a reply that goes to
    // Xvfb in its place (its errors reach the client as the original's), or
    // nullopt when it goes itself.
    virtual std::optional<std::vector<std::uint8_t>> CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                                 std::size_t maxRequestBytes) = 0;
    // A reply or error is about to reach a client.
    virtual void BeforeReply() = 0;
    // The client's connection closed: Xvfb frees its resources.
    virtual void ClientGone(const ClientIds &client) = 0;
    // The control connection became readable.
    virtual int ControlFd() = 0;
    virtual void ControlReadable() = 0;
};

class Proxy {
public:
    // Listens on a free display number; throws std::runtime_error.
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
    void Run();
    void Accept();
    bool ClientInput(Connection &c);
    bool ServerInput(Connection &c);
    void Request(Connection &c, std::vector<std::uint8_t> request);
    void ServerPacket(Connection &c, const std::uint8_t *packet, std::size_t size);
    void ToClient(Connection &c, const std::uint8_t *packet, std::size_t size);

    std::string xvfbSocket_;
    ExtensionServer &ext_;
    int listener_ = -1, wake_ = -1, display_ = -1;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<std::uint64_t> requests_{0}, replies_{0}, requestBytes_{0};
    std::thread thread_;
};

}  // namespace emux

// The emulated X server: a real Xvfb behind an X protocol proxy that serves
// the X driver's two extensions, "XFree86-DRI" and "zelext", itself.  Tests
// and the demo start it in-process; it runs on a thread of its own.
//
// Clients connect to DisplayName().  Core requests go to Xvfb unchanged,
// but for a CreatePixmap, which makes the pixmap over video memory of its
// own (MIT-SHM's CreatePixmap), and a CopyArea from a pixmap whose pixels
// the driver placed in video memory: that becomes a PutImage of those
// pixels.
// Each request of the two extensions is answered by the emulated X driver:
// in its place one GetInputFocus goes to Xvfb, so that sequence numbers stay
// in step, and its reply is replaced by the driver's answer (or dropped when
// the request has none).  Requests that need the server's current state are
// answered once that filler's reply proves Xvfb has processed everything
// before them; the driver then asks Xvfb on a control connection of its own,
// which Xvfb serves even while another client holds a server grab.
// A DrawableFlush of a composited window instead becomes a drawing of the
// window's video memory as it is when the flush arrives (a ShmPutImage
// from the memory Xvfb attached by descriptor, or a PutImage of its
// pixels), so its pixels reach the screen in order with the client's other
// requests; a damage report on it is preceded by one.
//
// The proxy never waits on Xvfb or on a client: the driver's work, and its
// round trips on the control connection, run on a thread of their own, and
// only what waits for that work waits, on its own connection.  A client
// that sees the reply to a request after a window change also sees that
// change's stamps in the shared area: Xvfb's answer to a marker after each
// window-changing request tells when it was done, and a reply that may
// follow a change waits until a round trip on the control connection, sent
// after the reply arrived, has brought the change's events in.
//
// The driver changes the shared area (stamps, the drawable table) only
// while it holds the hardware lock with kServerContext, as a real server
// does; while another party holds the lock the change waits, and the
// server goes on serving requests meanwhile.  A window change reaches Xvfb
// only while the server holds the lock for it, and its stamps are written
// before the lock is given back, but for a change of the client that holds
// the lock, which goes on at once.  Whatever it keeps for a
// client (contexts, DRI drawables, the video memory of its pixmaps and
// windows) goes when the X server frees it: by request, or when the
// client's connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <drm.h>

namespace emux {

enum class Extension { Dri, Zelext };
const char *ExtensionName(Extension e);  // "XFree86-DRI", "zelext"

struct ScreenConfig {
    int width = 640;
    int height = 480;
    int depth = 24;
};

struct Config {
    std::vector<ScreenConfig> screens{ScreenConfig{}};
    int defaultScreen = 0;  // the screen named by DisplayName()
    // Xvfb with MIT-SHM, from which it draws video memory; without it the
    // pixels go to Xvfb as PutImage requests (said once on stderr).
    bool mitShm = true;
    // Every pixmap of 16 or 32 bits per pixel has its pixels in video
    // memory from its creation, as on a board: Xvfb draws into the node and
    // reads from it (with MIT-SHM).  False: Xvfb keeps a pixmap's pixels,
    // and the pixmap gets a node of its own, its rows padded beyond its
    // aligned width, at its first DrawableInfo; a CopyArea from it draws
    // from the node.
    bool pixmapsInVideoMemory = true;
};

// One extension request as the client sent it.
struct LoggedRequest {
    Extension extension;
    int minor;
    std::uint64_t sequence;           // request number on its connection
    std::vector<std::uint8_t> bytes;  // header included, as received
};

// An answer that replaces the driver's for the next request of one kind.
struct ScriptedAnswer {
    enum class Kind { Reply, Error } kind = Kind::Reply;
    // Reply: sent as given (its `length` word included, so hostile lengths
    // are possible) except bytes 2-3, which get the request's sequence
    // number.  Pad it to 32 + 4 n bytes to keep the stream whole.
    std::vector<std::uint8_t> bytes;
    std::uint8_t errorCode = 0;  // Error: an X error with this code
};

// What the emulated X driver announces for a screen's DRI connection.
struct DriScreen {
    std::uint32_t sareaHandle = 0;
    std::string busId;
    std::uint32_t framebufferHandle = 0;  // also its physical address
    std::uint32_t framebufferOrigin = 0;
    std::uint32_t framebufferSize = 0;
    std::uint32_t framebufferStride = 0;
    std::vector<std::uint8_t> devPrivate;
    bool directRenderingCapable = true;
    std::string clientDriverName = "orb";
    std::uint32_t ddxMajor = 1, ddxMinor = 0, ddxPatch = 0;
};

struct DriContext {
    std::uint32_t id;  // the client's X id
    int screen;
    std::uint32_t configId;
    std::uint32_t hwContext;
};

struct DriDrawable {
    std::uint32_t drawable;
    int screen;
    std::uint32_t hwDrawable;
    std::uint32_t tableIndex;  // entry of the shared area's drawable table
    std::uint32_t stamp;
};

// What zelext reports for a drawable whose pixels the driver placed in
// video memory (a name of the software HAL).
struct ZelDrawable {
    std::uint32_t nodeName = 0;
    std::uint32_t alignedWidth = 0, alignedHeight = 0, stride = 0;
    std::uint32_t phyAddress = 0;
    std::uint32_t flags = 0;       // set by DrawableSetFlag
    std::uint64_t flushes = 0;     // DrawableFlush requests seen
    bool fullscreenCovered = false;
};

class XServer {
public:
    // Starts Xvfb and the proxy thread; throws std::runtime_error when
    // either cannot be started.
    explicit XServer(Config config = {});
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    const std::string &DisplayName() const;      // ":N.S", through the proxy
    // The same server over TCP on the loopback, "127.0.0.1:N.S": another
    // address of it, as an X server listening on TCP has.
    const std::string &TcpDisplayName() const;
    const std::string &XvfbDisplayName() const;  // Xvfb itself

    // Forget the driver's contexts, drawables and scripts and the log, give
    // every screen its default DRI description, and set the emulated DRM
    // device and the framebuffer's GPU mapping up again (call it after
    // resetting the software HAL).  Connections stay open.
    void Reset();

    void SetExtensionAvailable(Extension e, bool available);

    // The most recent kRequestsKept extension requests, oldest first.
    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> Requests(Extension e) const;
    static constexpr std::size_t kRequestsKept = 4096;
    void ClearRequests();
    // Queued answers are used in order, one per request of (e, minor).
    void Script(Extension e, int minor, ScriptedAnswer answer);

    // ---- the emulated X driver ----
    DriScreen Screen(int screen) const;
    void SetScreen(int screen, const DriScreen &description);
    std::vector<DriContext> Contexts() const;
    std::vector<DriDrawable> Drawables() const;
    // Change a DRI drawable's stamp, as the server does when its information
    // changes.  The driver also does so itself when the window moves,
    // resizes, is mapped, unmapped, changes visibility or shape, and when a
    // change of other windows (their shapes included) changes its clip list.  The new stamp is in the
    // shared area when this returns, or, while another party holds the
    // hardware lock, once that party gives it back; the same holds for
    // every reply a client receives after such a change.
    void BumpStamp(std::uint32_t drawable);
    // The clip list both extensions report for a viewable window is what
    // shows of it: its inside within its ancestors, the screen and its own
    // bounding and clip shapes, less the mapped windows stacked above it or
    // above an ancestor and its own mapped children (borders included, each
    // as far as its bounding shape reaches), as disjoint rectangles sorted
    // by y, then x.  Replace it with `rects` (nullopt: compute it again).
    void SetClipRects(std::uint32_t drawable, std::optional<std::vector<drm_clip_rect_t>> rects);
    std::optional<ZelDrawable> Zel(std::uint32_t drawable) const;
    void SetFullScreenCovered(std::uint32_t drawable, bool covered);
    // Composited windows have their pixels in video memory, reported by
    // zelext with a node name; legacy ones have none (node name 0).  An
    // exposed part of a composited window is repainted from its memory, as
    // a compositing server does.  Pixmaps always have a node (see
    // Config::pixmapsInVideoMemory).  Composited by default.
    void SetComposited(bool composited);
    // Change the drawable's stamp while serving the next request of
    // (e, minor), before answering it: the client sees the stamp move during
    // its request.
    void BumpStampDuring(Extension e, int minor, std::uint32_t drawable);
    // Pixmaps and graphics contexts the clients made through the proxy and
    // have not freed.
    std::size_t LivePixmaps() const;
    std::size_t LiveGCs() const;
    // The hardware-lock context the X server itself uses; no other party
    // may take the lock with it.
    static constexpr std::uint32_t kServerContext = 1;

    // X traffic of all client connections since the server started (Reset
    // leaves it): requests the clients sent, core and extension, and replies
    // they received, the extensions' answers included; so a program can tell
    // its X requests and round trips per frame from two readings.  Any
    // thread.  `requestBytes` are the bytes of those requests as the
    // clients sent them (headers and padding included, the connection
    // set-up not), so a program can tell the bytes a frame sends to the X
    // server too.
    struct Traffic {
        std::uint64_t requests, replies;
        std::uint64_t requestBytes = 0;
    };
    Traffic TrafficCounts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emux

// The emulated X driver behind "XFree86-DRI" and "zelext": the DRI
// connection of each screen, DRI contexts and drawables with their entries
// in the shared area's drawable table, and where each drawable's pixels live
// in video memory.  It reads requests at the byte offsets of the protocol on
// its own, so that a packing fault of a client shows as a failed test.
//
// Its jobs live in files of their own: serving XFree86-DRI
// (dri_requests.cpp) and zelext (zel_requests.cpp), the clip lists
// (clip_lists.cpp), and putting video memory on the screen
// (compositing.cpp): a DrawableFlush of a composited window becomes a
// drawing of the window's node, and a CopyArea from a pixmap with a node a
// drawing of the node's copied rectangle, each on the client's own
// connection in its place; a damage report on a composited window is
// preceded by a drawing of the window's node on the same connection; an
// exposed part of a composited window is drawn from its node on the
// control connection.  Xvfb
// draws from the node itself, which it attaches as a MIT-SHM segment by
// descriptor; without that, the pixels go as PutImage requests.
//
// It runs on the driver's thread (worker.h) but for the few calls the proxy
// makes on its own thread, which touch only what they name.
//
// What it keeps lives as long as the X server keeps it: contexts and DRI
// drawables until they are destroyed or their client's connection closes,
// a drawable's video memory until the pixmap is freed or the window
// destroyed (by request, with an ancestor, or with its client's
// connection).  Its changes to the shared area are made under the hardware
// lock (SharedAreaWriter).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "control.h"
#include "proxy.h"
#include "shared_area.h"

namespace emux {

class Driver : public ExtensionServer {
public:
    // The hardware-lock context it changes the shared area with.
    Driver(Control &control, std::vector<ScreenConfig> screens, std::uint32_t lockContext);

    // ---- the proxy's thread ----
    std::optional<Extension> Offered(const std::string &name) override;
    std::optional<Extension> ByOpcode(std::uint8_t major) override;
    ExtensionCodes Codes(Extension e) override;
    void Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) override;
    Interest CoreInterest(std::uint8_t opcode) override;
    bool ChangesWindows(const std::vector<std::uint8_t> &request) override;
    bool Watches(const std::vector<std::uint8_t> &request, Wire wire) override;
    Decision Decide(const std::vector<std::uint8_t> &request, Wire wire, std::uint64_t connection) override;
    std::vector<std::uint8_t> ShmDetachRequest(std::uint32_t segment, Wire wire) override;
    bool LockHeldByClient(int pid, const ClientIds &client) override;
    void HoldLockForChanges(std::function<void()> held) override;

    // ---- the driver's thread ----
    std::optional<std::vector<std::uint8_t>> Replace(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                                                     std::size_t maxRequestBytes, std::uint64_t connection) override;
    Answer Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire, const ClientIds &client) override;
    std::optional<std::vector<std::uint8_t>> CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                         std::size_t maxRequestBytes, std::uint64_t connection) override;
    std::optional<std::vector<std::uint8_t>> OtherExtensionRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                                   std::size_t maxRequestBytes,
                                                                   std::uint64_t connection) override;
    void Fence() override;
    void EndChanges() override;
    void ClientGone(const ClientIds &client) override;
    int ControlFd() override { return control_.Fd(); }
    void ControlReadable() override;
    std::vector<ShmDetach> EndOfJob() override;
    void DetachOnControl(std::uint32_t segment) override;

    // ---- the tests' side (any thread) ----
    // Forget contexts, drawables, their video memory, scripts and the log.
    // Call it before the device's shared area is replaced: nothing is
    // written to the old one after.
    void Reset();
    // The DRI descriptions to announce from now on.
    void SetScreens(std::vector<DriScreen> screens);
    void SetAvailable(Extension e, bool available);
    std::vector<LoggedRequest> Log() const;
    void ClearLog();
    void Script(Extension e, int minor, ScriptedAnswer answer);
    DriScreen Screen(int screen) const;
    void SetScreen(int screen, const DriScreen &description);
    std::vector<DriContext> Contexts() const;
    std::vector<DriDrawable> Drawables() const;
    void BumpStamp(std::uint32_t drawable);
    void SetClipRects(std::uint32_t drawable, std::optional<std::vector<drm_clip_rect_t>> rects);
    std::optional<ZelDrawable> Zel(std::uint32_t drawable) const;
    void SetFullScreenCovered(std::uint32_t drawable, bool covered);
    void SetComposited(bool composited);
    void SetPixmapsInVideoMemory(bool inVideoMemory);
    void BumpStampDuring(Extension e, int minor, std::uint32_t drawable);
    std::size_t LivePixmaps() const;
    std::size_t LiveGCs() const;


private:
    // One request being served, from one client.
    struct Call {
        const std::vector<std::uint8_t> &bytes;
        Wire wire;
        ClientIds client;
        std::uint32_t U32(std::size_t offset) const { return wire.U32(&bytes[offset]); }
    };
    struct DrawableRecord {
        DriDrawable dri;
        std::map<std::uint32_t, int> refs;   // CreateDrawable references, by the client's id base
        std::vector<drm_clip_rect_t> clips;  // the clip list its stamp stands for
    };
    struct ContextRecord {
        DriContext dri;
        std::uint32_t client;  // id base of the client that made it
    };
    struct ZelRecord {
        ZelDrawable info;
        // Of the memory behind nodeName: the drawable it was made for.
        int width = 0, height = 0, bytesPerPixel = 0, depth = 0;
        bool window = false;
        std::uint32_t root = 0;
        // A window's place on the screen at its last DrawableInfo: where its
        // pixels lie in its screen-sized node.
        int placeX = 0, placeY = 0, placeWidth = 0, placeHeight = 0;
        // The node as Xvfb's MIT-SHM segment (0: none), and the connections
        // that drew from it (0: the control connection).
        std::uint32_t segment = 0;
        std::set<std::uint64_t> users;
    };
    // How a node's pixels lie in its memory, and its segment (0: none).
    struct NodeShape {
        int depth = 0, bytesPerPixel = 0;
        std::uint32_t stride = 0, alignedHeight = 0;
        std::uint32_t segment = 0;
    };
    // A pixmap's node as the proxy's thread sees it (pixmapNodes_).
    struct PixmapNode {
        NodeShape shape;
        int width = 0, height = 0;
        std::set<std::uint64_t> users;  // the connections that drew from its segment
        bool freed = false;          // FreePixmap seen: no longer drawn from
    };
    // Pixels of a rectangle of a node, as one PutImage onto `drawable`.
    struct NodeRect {
        int x, y, width, height;  // in the node
        int dstX, dstY;
    };

    // XFree86-DRI (dri_requests.cpp), one function per request.
    Answer ServeDri(int minor, const Call &c);
    Answer DriQueryVersion(const Call &c);
    Answer DriQueryDirectRenderingCapable(const Call &c, const DriScreen &s);
    Answer DriOpenConnection(const Call &c, const DriScreen &s);
    Answer DriGetClientDriverName(const Call &c, const DriScreen &s);
    Answer DriCreateContext(const Call &c, int screen);
    Answer DriDestroyContext(const Call &c);
    Answer DriCreateDrawable(const Call &c, int screen);
    Answer DriDestroyDrawable(const Call &c);
    Answer DriGetDrawableInfo(const Call &c);
    Answer DriGetDeviceInfo(const Call &c, const DriScreen &s);
    Answer DriAuthConnection(const Call &c);

    // zelext (zel_requests.cpp), one function per request.
    Answer ServeZel(int minor, const Call &c);
    Answer ZelDrawableFlush(std::uint32_t drawable);
    Answer ZelDrawableInfo(const Call &c, std::uint32_t drawable);
    Answer ZelFullScreenInfo(const Call &c, std::uint32_t drawable);
    Answer ZelDrawableSetFlag(const Call &c, std::uint32_t drawable);
    std::optional<DrawableGeometry> KnownPixmap(std::uint32_t drawable) const;
    void PlaceInFramebuffer(std::uint32_t drawable, ZelRecord &z, const DrawableGeometry &g);
    void PlaceInOwnMemory(std::uint32_t drawable, ZelRecord &z, const DrawableGeometry &g);
    // A CreatePixmap as Xvfb is to make the pixmap: over a new node, or
    // nullopt for the request as it is.
    std::optional<std::vector<std::uint8_t>> PixmapOnNode(const std::vector<std::uint8_t> &r, Wire w,
                                                          std::uint64_t connection);
    // The record of a drawable zelext has reported, made on first use; a
    // window's is dropped when Xvfb destroys the window.
    ZelRecord &ZelOf(std::uint32_t drawable);
    void ForgetZel(std::uint32_t drawable);

    // Clip lists (clip_lists.cpp), and what Xvfb told of the windows.
    std::optional<DrawableGeometry> GeometryOf(std::uint32_t drawable);
    std::optional<WindowLayout> LayoutOf(std::uint32_t window);
    void ForgetLearned();
    std::vector<drm_clip_rect_t> ClipRects(std::uint32_t drawable, const DrawableGeometry &g);
    std::vector<drm_clip_rect_t> VisibleRects(std::uint32_t drawable, const DrawableGeometry &g);
    void RecheckClips();

    // Video memory on the screen (compositing.cpp).  A drawing is the
    // request, in the connection's byte order, that puts a rectangle of a
    // node on `drawable`; the connection is the one it goes on (0: the
    // control connection).
    struct Drawing {
        std::uint32_t drawable, gc;
        Wire wire;
        std::size_t maxRequestBytes;
        std::uint64_t connection;
    };
    std::optional<NodeRect> WindowOnNode(const ZelRecord &z) const;
    std::optional<std::vector<std::uint8_t>> FlushImage(const std::vector<std::uint8_t> &r, Wire w,
                                                        std::size_t maxRequestBytes, std::uint64_t connection);
    std::optional<std::vector<std::uint8_t>> CopyFromNode(const std::vector<std::uint8_t> &r, Wire w,
                                                          std::size_t maxRequestBytes, std::uint64_t connection);
    std::optional<std::vector<std::uint8_t>> Draw(ZelRecord &z, NodeRect rect, const Drawing &d);
    void RepaintExposed(std::uint32_t window, Box area);
    static NodeRect CopyRect(const std::vector<std::uint8_t> &r, Wire w, Box copied);
    static NodeShape ShapeOf(const ZelRecord &z);
    std::optional<std::vector<std::uint8_t>> ShmPutImage(const NodeShape &n, NodeRect rect, const Drawing &d) const;
    std::vector<std::uint8_t> ShmCreatePixmapRequest(const std::vector<std::uint8_t> &r, std::uint32_t segment,
                                                     Wire w) const;
    std::optional<std::vector<std::uint8_t>> PutImage(const ZelRecord &z, NodeRect rect, const Drawing &d);
    // A node for a record (MakeNode: made anew, attached when Xvfb can,
    // writable for a pixmap Xvfb keeps in it) and its end (DropNode: freed,
    // its segment detached after its users' drawings).
    void MakeNode(std::uint32_t drawable, ZelRecord &z, std::size_t bytes, bool xvfbDraws = false);
    void DropNode(std::uint32_t drawable, ZelRecord &z);

    // Stamps and the windows' changes (driver.cpp).
    void BumpLocked(std::uint32_t drawable);
    // The client that made a hardware context (nullopt: the context is gone).
    void SetContextOwner(std::uint32_t hwContext, std::optional<std::uint32_t> clientBase);
    void FollowEvents();
    void ForgetClient(const ClientIds &client);

    mutable std::mutex mu_;
    Control &control_;
    const std::uint32_t lockContext_;
    SharedAreaWriter sharedArea_;
    std::vector<ScreenConfig> config_;
    // Read on the proxy's thread: set at the start, or atomic, or with logMu_.
    ExtensionCodes codes_[2];
    std::atomic<bool> available_[2] = {true, true};
    std::uint8_t damageMajor_ = 0;  // Xvfb's DAMAGE extension (0: none)
    std::uint8_t shapeMajor_ = 0;   // and its SHAPE
    mutable std::mutex logMu_;
    std::deque<LoggedRequest> log_;  // the most recent XServer::kRequestsKept
    std::vector<DriScreen> screens_;
    std::map<std::pair<int, int>, std::deque<ScriptedAnswer>> scripts_;
    std::map<std::uint32_t, ContextRecord> contexts_;
    // The id base of the client of each hardware context, for the proxy's
    // thread (LockHeldByClient); guarded by ownersMu_ alone.
    mutable std::mutex ownersMu_;
    std::map<std::uint32_t, std::uint32_t> contextOwners_;
    std::map<std::uint32_t, DrawableRecord> drawables_;
    std::map<std::uint32_t, std::vector<drm_clip_rect_t>> clipOverrides_;
    std::map<std::uint32_t, ZelRecord> zel_;
    std::map<std::pair<int, int>, std::deque<std::uint32_t>> stampBumps_;
    std::uint32_t nextHwContext_ = 2, nextHwDrawable_ = 1;
    bool composited_ = true;
    bool pixmapsInVideoMemory_ = true;  // from their creation (PixmapOnNode)
    std::set<std::uint32_t> livePixmaps_, liveGCs_;  // made through the proxy, not yet freed
    std::vector<ShmDetach> detaches_;                 // for EndOfJob
    // The pixmaps with nodes, for CopyArea on the proxy's thread; guarded
    // by drawMu_ alone, never held while Xvfb is asked anything.
    mutable std::mutex drawMu_;
    std::map<std::uint32_t, PixmapNode> pixmapNodes_;
    // Of DRI drawables, until an event (GeometryOf).
    std::map<std::uint32_t, DrawableGeometry> geometries_;
    std::map<std::uint32_t, WindowLayout> layouts_;
    bool tooLongReported_ = false, noShmReported_ = false;
};

}  // namespace emux

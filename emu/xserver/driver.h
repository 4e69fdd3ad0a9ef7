// The emulated X driver behind "XFree86-DRI" and "zelext": the DRI
// connection of each screen, DRI contexts and drawables with their entries
// in the shared area's drawable table, and where each drawable's pixels live
// in video memory.  It reads requests at the byte offsets of the protocol on
// its own, so that a packing fault of a client shows as a failed test.
//
// Pixels in video memory reach Xvfb as the real server shows them: a
// DrawableFlush of a composited window becomes a PutImage of the window's
// node, and a CopyArea from a pixmap with a node a PutImage of the node's
// copied rectangle, each on the client's own connection in its place.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "control.h"
#include "proxy.h"

namespace emux {

class Driver : public ExtensionServer {
public:
    Driver(Control &control, std::vector<ScreenConfig> screens);

    // ---- the proxy's side ----
    std::optional<Extension> Offered(const std::string &name) override;
    std::optional<Extension> ByOpcode(std::uint8_t major) override;
    ExtensionCodes Codes(Extension e) override;
    void Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) override;
    std::optional<std::vector<std::uint8_t>> Replace(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                                                     std::size_t maxRequestBytes) override;
    Answer Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire, std::uint64_t sequence) override;
    std::optional<std::vector<std::uint8_t>> CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                         std::size_t maxRequestBytes) override;
    void OtherExtensionRequest(const std::vector<std::uint8_t> &request, Wire wire) override;
    void BeforeReply() override;
    int ControlFd() override { return control_.Fd(); }
    void ControlReadable() override;

    // ---- the tests' side (any thread) ----
    // Forget contexts, drawables, scripts and the log; `screens` are the DRI
    // descriptions to announce from now on.
    void Reset(std::vector<DriScreen> screens);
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
    void BumpStampDuring(Extension e, int minor, std::uint32_t drawable);
    std::size_t LivePixmaps() const;
    std::size_t LiveGCs() const;

private:
    struct DrawableRecord {
        DriDrawable dri;
        int refs = 1;
        std::vector<drm_clip_rect_t> clips;  // the clip list its stamp stands for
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
        bool gone = false;  // the client freed the pixmap or destroyed the window
    };
    // Pixels of a rectangle of a node, as one PutImage onto `drawable`.
    struct NodeRect {
        int x, y, width, height;  // in the node
        int dstX, dstY;
    };
    // The part of a composited window's node that shows it on the screen.
    std::optional<NodeRect> WindowOnNode(const ZelRecord &z) const;

    Answer ServeDri(int minor, const std::vector<std::uint8_t> &r, Wire w);
    Answer ServeZel(int minor, const std::vector<std::uint8_t> &r, Wire w);
    Answer DrawableInfoReply(std::uint32_t drawable, Wire w);
    std::optional<std::vector<std::uint8_t>> FlushImage(const std::vector<std::uint8_t> &r, Wire w,
                                                        std::size_t maxRequestBytes);
    std::optional<std::vector<std::uint8_t>> CopyFromNode(const std::vector<std::uint8_t> &r, Wire w,
                                                          std::size_t maxRequestBytes);
    std::optional<std::vector<std::uint8_t>> PutImage(const ZelRecord &z, std::uint32_t drawable, std::uint32_t gc,
                                                      NodeRect rect, Wire w, std::size_t maxRequestBytes);
    std::vector<drm_clip_rect_t> ClipRects(std::uint32_t drawable, const DrawableGeometry &g);
    std::vector<drm_clip_rect_t> VisibleRects(std::uint32_t drawable, const DrawableGeometry &g);
    void RecheckClips();
    void BumpLocked(std::uint32_t drawable);
    void WriteStamp(const DriDrawable &d);
    void FollowEvents();

    mutable std::mutex mu_;
    Control &control_;
    std::vector<ScreenConfig> config_;
    ExtensionCodes codes_[2];
    bool available_[2] = {true, true};
    std::vector<DriScreen> screens_;
    std::vector<LoggedRequest> log_;
    std::map<std::pair<int, int>, std::deque<ScriptedAnswer>> scripts_;
    std::map<std::uint32_t, DriContext> contexts_;
    std::map<std::uint32_t, DrawableRecord> drawables_;
    std::map<std::uint32_t, std::vector<drm_clip_rect_t>> clipOverrides_;
    std::map<std::uint32_t, ZelRecord> zel_;
    std::map<std::pair<int, int>, std::deque<std::uint32_t>> stampBumps_;
    std::uint32_t nextHwContext_ = 2, nextHwDrawable_ = 1;
    bool composited_ = true;
    int damageMajor_ = -1;  // Xvfb's DAMAGE extension, looked up at first use
    std::set<std::uint32_t> livePixmaps_, liveGCs_;  // made through the proxy, not yet freed
    bool windowsChanged_ = false;
    bool tooLongReported_ = false;
};

}  // namespace emux

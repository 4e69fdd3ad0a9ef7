#include "window_size.h"

#include "own_connection.h"
#include "present.h"

namespace emuegl {
namespace {

// The largest side the HAL gives a surface: a window reported larger keeps
// the buffers it has.
constexpr kwtINT kLargestSide = 16384;

bool MayResizeHere(const Surface &s) {
    const Current &me = ThisThread();
    return !s.current || me.draw == &s || me.read == &s;
}

}  // namespace

Size FollowWindow(Display &d, Surface &s) {
    const Size buffers{s.width, s.height};
    if (!s.window || !d.Live()) return buffers;
    ::Display *x = OwnConnection(d, OwnUse::kSizes);
    if (!x) return buffers;
    // The server serves connections in its own order: the program's own
    // requests (a resize it has just asked for) are done before the
    // question only once a round trip of the program's has come back.
    if (NextRequest(d.native) != d.sizesSyncedAt) {
        XSync(d.native, False);
        d.sizesSyncedAt = NextRequest(d.native);
    }
    kwtINT width = 0, height = 0;
    if (kwmIS_ERROR(kwoOS_GetWindowInfo(x, s.xid, nullptr, nullptr, &width, &height, nullptr, nullptr)) ||
        width <= 0 || height <= 0)
        return buffers;
    const Size now{unsigned(width), unsigned(height)};
    if ((now.width != s.width || now.height != s.height) && width <= kLargestSide && height <= kLargestSide &&
        MayResizeHere(s))
        FollowSize(d, s, now.width, now.height);
    return now;
}

}  // namespace emuegl

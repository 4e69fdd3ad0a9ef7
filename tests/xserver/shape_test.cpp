// Clip lists and stamps of the emulated X driver under SHAPE: a shaped
// window above hides only what its shape covers, a drawable's own shapes
// cut its clip list, and each change of a shape that changes a clip list
// moves that drawable's stamp before the reply to a later request.
#include "xserver_fixture.h"

#include <X11/extensions/shape.h>

#include <functional>

namespace {

TEST_F(XServerTest, ClipListsFollowTheShapesOfTheWindowsAboveAndTheirOwn) {
    Window win = MappedWindow(10, 10, 100, 100);
    ASSERT_FALSE(Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}).empty());
    Window over = MappedWindow(60, 40, 100, 30);  // [60, 160) x [40, 70) unshaped
    auto shape = [&](Window w, int kind, std::vector<XRectangle> rects) {
        return [=, this] {
            auto r = rects;
            XShapeCombineRectangles(dpy, w, kind, 0, 0, r.data(), int(r.size()), ShapeSet, Unsorted);
        };
    };
    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<Rect> clips;
    } cases[] = {
        {"the window above cut to [60, 80) x [40, 50)", shape(over, ShapeBounding, {{0, 0, 20, 10}}),
         {{10, 10, 110, 40}, {10, 40, 60, 50}, {80, 40, 110, 50}, {10, 50, 110, 110}}},
        {"the window above in two pieces", shape(over, ShapeBounding, {{0, 0, 30, 30}, {40, 20, 10, 10}}),
         {{10, 10, 110, 40}, {10, 40, 60, 60}, {90, 40, 110, 60}, {10, 60, 60, 70}, {90, 60, 100, 70},
          {10, 70, 110, 110}}},
        {"the window above unshaped",
         [&] { XShapeCombineMask(dpy, over, ShapeBounding, 0, 0, None, ShapeSet); },
         {{10, 10, 110, 40}, {10, 40, 60, 70}, {10, 70, 110, 110}}},
        {"its own bounding shape, its left half", shape(win, ShapeBounding, {{0, 0, 50, 100}}),
         {{10, 10, 60, 110}}},
        {"its own clip shape, its top fifth as well", shape(win, ShapeClip, {{0, 0, 100, 20}}),
         {{10, 10, 60, 30}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t stamp = Stamp(win);
        c.change();
        XSync(dpy, False);
        EXPECT_NE(Stamp(win), stamp) << "a reply after the change sees the new stamp";
        EXPECT_EQ(Rects(DriInfo(win), 24, 36), c.clips);
        EXPECT_EQ(Rects(ZelInfo(win), 16, 44), c.clips);
    }
    EXPECT_EQ(lastErrorCode, 0);
}

}  // namespace

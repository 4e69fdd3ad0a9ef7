// Presenting in the random call sequences: the swap, the generic swap and
// its completion, and what each may leave on the whole screen.
//
// A frame shows only where its window shows: it goes onto the on-screen
// render target only while the window shows over the whole screen (and the
// render target exists), and no more of it than the screen holds; any other
// frame goes where the window shows, no more of it than the window's place
// (a frame larger than the window is cut, one smaller leaves the rest as
// it was), and a window that shows nothing, destroyed or unmapped, shows no
// frame.  A 16-bit frame in a window of the screen's 24 bits is refused
// with kwvSTATUS_INVALID_ARGUMENT or shown converted, never shown garbled;
// the GPU's resolves convert it.  Every swap that presents hands the
// window's current size back.
#include <algorithm>
#include <sstream>

#include "orb_emu.h"
#include "sequence.h"
#include "submitting_resolve.h"

namespace reliability {
namespace {

// The colour a frame of the format shows on the screen.
std::uint32_t AsShown(std::uint32_t colour, bool sixteenBit) {
    if (!sixteenBit) return colour;
    std::uint8_t pixel[4] = {};
    orbemu::EncodePixel(kwvSURF_R5G6B5, 0xff000000u | colour, pixel);
    return orbemu::DecodePixel(kwvSURF_R5G6B5, pixel) & 0xffffffu;
}

// The size a frame is rendered at: mostly the EGL library's, else one of
// the application's own, smaller (half of it, among others) or larger than
// the window, or larger than the screen.
std::pair<int, int> FrameSize(Rng &rng, int eglWidth, int eglHeight) {
    if (!rng.Percent(20)) return {eglWidth, eglHeight};
    switch (rng.Pick(4)) {
    case 0: return {rng.Between(1, std::max(eglWidth, 1)), rng.Between(1, std::max(eglHeight, 1))};
    case 1: return rng.Percent(50) ? std::pair{std::max(eglWidth / 2, 1), eglHeight} : std::pair{eglWidth, std::max(eglHeight / 2, 1)};
    case 2: return {eglWidth + rng.Between(1, 60), eglHeight + rng.Between(1, 40)};
    default: return {rng.Between(kScreenWidth + 1, 420), rng.Between(kScreenHeight + 1, 320)};
    }
}

}  // namespace

Sequence::Frame &Sequence::FrameOf(int width, int height, bool sixteenBit, std::uint32_t colour) {
    auto found = frames_.find({width, height, sixteenBit});
    if (found == frames_.end()) {
        if (frames_.size() >= 8) {  // a long run sees many sizes: keep a few
            for (auto &[size, frame] : frames_) {
                kwoSURF_Destroy(frame.render);
                kwoSURF_Destroy(frame.resolve);
            }
            frames_.clear();
        }
        const kweSURF_FORMAT format = sixteenBit ? kwvSURF_R5G6B5 : kwvSURF_A8R8G8B8;
        kwoSURF render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, format, kwtUINT(width), kwtUINT(height));
        kwoSURF resolve = orbemu::CreateSurface(kwvSURF_BITMAP, format, kwtUINT(width), kwtUINT(height));
        found = frames_.emplace(std::tuple{width, height, sixteenBit},
                                Frame{render, resolve, orbemu::Describe(resolve)->cpu})
                    .first;
    }
    orbemu::FillSurface(found->second.render, 0xff000000u | colour);
    return found->second;
}

// A drawable to present and a frame of a new colour (any size for one that
// is not registered); null when no swap may be made now.
std::optional<Sequence::Presenting> Sequence::NextPresent(const char *what) {
    const auto [i, w] = PickDrawable();
    if (!Open(i) || pending_.Active()) return std::nullopt;
    const DrawableState &d = Surface(i, w);
    const auto [width, height] = d.registered ? FrameSize(rng_, d.eglWidth, d.eglHeight) : std::pair{10, 10};
    const std::uint32_t colour = NextColour();
    std::ostringstream s;
    s << what << " drawable " << w << " of display " << i << ", " << width << "x" << height
      << (d.sixteenBit ? " 16-bit" : "") << ", " << ColourName(colour);
    Note(s.str());
    return Presenting{i, w, Bound(i, w), width, height, d.sixteenBit, AsShown(colour, d.sixteenBit)};
}

std::vector<Outcome> Sequence::SwapOutcomes(const Presenting &p) {
    const bool alive = Alive(p.display, p.window);
    const Coverage coverage = Covering();
    const WindowState &win = windows_[p.window];
    const Area frame{win.x, win.y, p.width, p.height};
    std::vector<Outcome> out;
    if (alive && ShowsOverWholeScreen(p.window) && displays_[p.display].renderTarget != RenderTarget::kNone) {
        Outcome o{kwvSTATUS_OK, "onto the on-screen render target", expected_};
        o.screen.Fill(frame, p.colour);
        out.push_back(o);
    }
    // Copied by the CPU or resolved by the GPU where the window shows, into
    // the framebuffer or the window's video memory, cut to the window as it
    // is now (a frame drawn before a resize it meets included).
    Outcome shown{kwvSTATUS_OK, p.sixteenBit ? "converted, where the window shows" : "where the window shows",
                  expected_};
    if (alive && options_.composited) {
        shown.screen.IntoNode(coverage, p.window, frame, p.colour);
    } else if (alive) {
        shown.screen.Draw(coverage, p.window, frame, p.colour);
    }
    out.push_back(shown);
    if (p.sixteenBit) out.push_back(Outcome{kwvSTATUS_INVALID_ARGUMENT, "refused: 16-bit pixels", expected_});
    return out;
}

std::vector<Outcome> Sequence::GenericOutcomes(const Presenting &p) {
    const Coverage coverage = Covering();
    if (!Alive(p.display, p.window) || coverage.ShowsNothing(p.window))
        return {Outcome{kwvSTATUS_SKIP, "skipped: nothing of the window shows", expected_}};
    const WindowState &win = windows_[p.window];
    const Area frame{win.x, win.y, p.width, p.height};
    std::vector<Outcome> out;
    if (!options_.composited && ShowsOverWholeScreen(p.window) &&
        displays_[p.display].renderTarget != RenderTarget::kNone) {
        Outcome o{kwvSTATUS_OK, "onto the on-screen render target", expected_};
        o.screen.Fill(frame, p.colour);
        out.push_back(o);
    }
    // Into a back buffer (always the last outcome), which the X server
    // copies at the completion.
    out.push_back(Outcome{kwvSTATUS_OK, "into a back buffer", expected_});
    return out;
}

void Sequence::Completed(kweSTATUS status) {
    const Pending p = pending_;
    pending_ = Pending{};
    if (!p.copy) {
        Settle(status, {Outcome{kwvSTATUS_OK, "the frame kept", expected_}});
        return;
    }
    // The X server copies the frame from the back buffer where the window
    // shows now; beyond what the back buffer surely holds, it may or may not.
    Outcome o{kwvSTATUS_OK, "copied from a back buffer", expected_};
    if (Alive(p.display, p.window)) {
        const Coverage coverage = Covering();
        const WindowState &win = windows_[p.window];
        o.screen.Draw(coverage, p.window, Area{win.x, win.y, p.width, p.height}, kAnyColour);
        o.screen.Draw(coverage, p.window, Area{win.x, win.y, p.heldWidth, p.heldHeight}, p.colour);
    }
    Settle(status, {o});
}

void Sequence::CheckSizeHandedBack(const Presenting &p, kwtUINT width, kwtUINT height) {
    const WindowState &w = windows_[p.window];
    if (!Alive(p.display, p.window) || (int(width) == w.width && int(height) == w.height)) return;
    std::ostringstream s;
    s << "handed back " << width << "x" << height << ", not the window's " << w.width << "x" << w.height;
    Fail(s.str());
}

bool Sequence::Swap() {
    const auto p = NextPresent("swap");
    if (!p) return false;
    DrawableState &d = Surface(p->display, p->window);
    Frame &f = FrameOf(p->width, p->height, p->sixteenBit, p->colour);
    kwtUINT outW = kwtUINT(p->width), outH = kwtUINT(p->height);
    const kweSTATUS status = kwoOS_SwapBuffers(displays_[p->display].local, IdOf(p->display, p->window), f.render,
                                               f.resolve, f.bits, &outW, &outH);
    if (!d.registered || !p->bound) {
        // Nothing to present: an unknown window, or one without its context.
        Settle(status, {Outcome{d.registered ? kwvSTATUS_INVALID_OBJECT : kwvSTATUS_OK, "nothing", expected_}});
        return true;
    }
    Settle(status, SwapOutcomes(*p));
    ++result_.framesChecked;
    if (status != kwvSTATUS_OK) return true;
    ++result_.swaps;
    CheckSizeHandedBack(*p, outW, outH);
    AdoptSize(p->display, p->window, outW, outH);
    return true;
}

bool Sequence::GenericSwap() {
    const auto p = NextPresent("generic swap of");
    if (!p) return false;
    const DrawableState &d = Surface(p->display, p->window);
    Frame &f = FrameOf(p->width, p->height, p->sixteenBit, p->colour);
    kwtUINT outW = kwtUINT(p->width), outH = kwtUINT(p->height);
    const kweSTATUS status =
        kwoOS_SwapBuffersGeneric_Async(displays_[p->display].local, IdOf(p->display, p->window), f.render, f.resolve,
                                       f.bits, &outW, &outH, ResolveAndSubmit);
    if (!d.registered || !p->bound) {
        Settle(status, {Outcome{d.registered ? kwvSTATUS_INVALID_OBJECT : kwvSTATUS_NOT_FOUND, "nothing", expected_}});
        return true;
    }
    const std::vector<Outcome> outcomes = GenericOutcomes(*p);
    const int fit = Settle(status, outcomes);
    ++result_.framesChecked;
    if (status != kwvSTATUS_OK && status != kwvSTATUS_SKIP) return true;
    CheckSizeHandedBack(*p, outW, outH);
    if (status != kwvSTATUS_OK) return true;
    ++result_.genericSwaps;
    pending_ = Pending{p->display, p->window, d.context};
    if (fit == int(outcomes.size()) - 1) {
        pending_.copy = true;
        pending_.width = p->width, pending_.height = p->height, pending_.colour = p->colour;
        pending_.heldWidth = std::min(p->width, d.slotWidth), pending_.heldHeight = std::min(p->height, d.slotHeight);
    }
    // Mostly completed at once; the back buffers have the size handed back
    // once the EGL library has followed it.
    if (!rng_.Percent(30)) Complete();
    if (!pending_.Active()) AdoptSize(p->display, p->window, outW, outH);
    return true;
}

bool Sequence::Complete() {
    if (!pending_.Active()) {
        const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
        if (!Open(i)) return false;
        Note("complete drawable " + std::to_string(w) + " of display " + std::to_string(i) + ", none pending");
        Expect(kwoOS_DrawSurface(displays_[i].local, IdOf(i, w)), kwvSTATUS_INVALID_OBJECT);
        return true;
    }
    Note("complete drawable " + std::to_string(pending_.window) + " of display " + std::to_string(pending_.display));
    Completed(kwoOS_DrawSurface(displays_[pending_.display].local, IdOf(pending_.display, pending_.window)));
    return true;
}

// ---- the screen ----

std::string Sequence::Describe(int x, int y) const {
    const int owner = Covering().At(x, y);
    std::ostringstream s;
    s << "(" << x << "," << y << "), ";
    if (owner == kDesktop) {
        s << "where the desktop shows";
    } else {
        const WindowState &w = windows_[owner];
        s << "where window " << owner << " shows, at (" << x - w.x << "," << y - w.y << ") of it";
    }
    return s.str();
}

int Sequence::Settle(kweSTATUS status, const std::vector<Outcome> &outcomes) {
    Sync();
    if (!reader_->Read(&seen_)) return Fail("cannot read the screen"), -1;
    const Outcome *fits = nullptr, *closest = nullptr;
    Difference closestDifference;
    std::ostringstream statuses;
    for (const Outcome &o : outcomes) {
        statuses << (&o == &outcomes.front() ? "" : ", ") << o.status << " (" << o.how << ")";
        if (o.status != status) continue;
        const Difference d = Compare(o.screen.Screen(), seen_);
        if (d.pixels == 0) {
            if (!fits) {
                fits = &o;
                expected_ = o.screen;
            } else {
                expected_.Merge(o.screen);
            }
        } else if (!closest || d.pixels < closestDifference.pixels) {
            closest = &o, closestDifference = d;
        }
    }
    if (fits) return int(fits - outcomes.data());
    if (!closest) return Fail("status " + std::to_string(status) + "; it may answer " + statuses.str()), -1;
    std::ostringstream s;
    s << "the screen shows what no outcome of the call leaves: " << closestDifference.pixels
      << " pixels differ from \"" << closest->how << "\", the first at "
      << Describe(closestDifference.x, closestDifference.y) << ": " << ColourName(closestDifference.seen)
      << ", not " << ColourName(closestDifference.wanted);
    Fail(s.str());
    return -1;
}

}  // namespace reliability

// orb_soak_client: one client of the multi-process soak.  It presents
// frames without pause through the swap or the generic swap into a window
// of its own, following the window's size as the EGL library does, and
// answers its soak's commands on standard input between frames:
//
//   colour RRGGBB   frames from now on have this colour; answered with
//                   "presented" once one has been presented at the
//                   window's size and the X server has it
//   quit            tears down and answers "figures FRAMES PEAK_KB KB FDS"
//                   (frames presented, peak and final resident memory,
//                   open descriptors), then exits 0
//
// It starts with "window 0xID".  Any unexpected status ends it with the
// status 1 and a line "failed: ...".
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kw_os.h"
#include "orb_emu.h"
#include "submitting_resolve.h"
#include "process_facts.h"

namespace {

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Fail(const std::string &what) {
    Say("failed: " + what);
    return 1;
}

// A command waiting on standard input, without blocking; empty: none.
std::string PendingCommand() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return "";
    std::string line;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? "quit" : line;  // the end of input is a quit too
}

class Client {
public:
    Client(bool generic, int x, int y, int width, int height)
        : generic_(generic), x_(x), y_(y), width_(width), height_(height) {}
    int Run();

private:
    bool SetUp();
    bool Present();
    void Surfaces();
    void TearDown();

    const bool generic_;
    const int x_, y_;
    int width_, height_;  // the size frames are rendered at
    HALNativeDisplayType dpy_ = nullptr;
    kwtPOINTER local_ = nullptr;
    HALNativeWindowType window_ = 0;
    kwoSURF render_ = nullptr, resolve_ = nullptr;
    std::uint32_t colour_ = 0xff808080u;
    std::uint64_t frames_ = 0;
    std::string failure_;
};

bool Client::SetUp() {
    if (kwoOS_GetDisplay(&dpy_, nullptr) != kwvSTATUS_OK || !dpy_) return failure_ = "kwoOS_GetDisplay", false;
    if (kwoOS_InitLocalDisplayInfo(dpy_, &local_) != kwvSTATUS_OK) return failure_ = "kwoOS_InitLocalDisplayInfo", false;
    if (kwoOS_CreateWindow(dpy_, x_, y_, width_, height_, &window_) != kwvSTATUS_OK)
        return failure_ = "kwoOS_CreateWindow", false;
    kwoOS_ShowWindow(dpy_, window_);
    XSync(dpy_, False);
    if (kwoOS_CreateContext(local_, this) != kwvSTATUS_OK || kwoOS_CreateDrawable(local_, window_) != kwvSTATUS_OK ||
        kwoOS_MakeCurrent(local_, window_, window_, this, nullptr) != kwvSTATUS_OK)
        return failure_ = "registering and binding", false;
    Surfaces();
    char line[32];
    std::snprintf(line, sizeof line, "window 0x%lx", static_cast<unsigned long>(window_));
    Say(line);
    return true;
}

void Client::Surfaces() {
    if (render_) kwoSURF_Destroy(render_);
    if (resolve_) kwoSURF_Destroy(resolve_);
    render_ = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, kwtUINT(width_), kwtUINT(height_));
    resolve_ = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, kwtUINT(width_), kwtUINT(height_));
}

// One frame; false on a status no frame may answer.  A size handed back
// that differs from the frame's is the window's new size: the next frames
// are rendered at it (and the generic swap's back buffers rebuilt for it).
bool Client::Present() {
    orbemu::FillSurface(render_, colour_);
    kwtUINT w = kwtUINT(width_), h = kwtUINT(height_);
    kweSTATUS status;
    if (!generic_) {
        status = kwoOS_SwapBuffers(local_, window_, render_, resolve_, orbemu::Describe(resolve_)->cpu, &w, &h);
    } else {
        status = kwoOS_SwapBuffersGeneric_Async(local_, window_, render_, resolve_, nullptr, &w, &h, ResolveAndSubmit);
        if (status == kwvSTATUS_OK) status = kwoOS_DrawSurface(local_, window_);
        if (status == kwvSTATUS_SKIP) status = kwvSTATUS_OK;  // nothing of the window shows
    }
    if (status != kwvSTATUS_OK) return failure_ = "a swap answered " + std::to_string(status), false;
    ++frames_;
    if (int(w) != width_ || int(h) != height_) {  // the window's new size, for the next frame
        width_ = int(w), height_ = int(h);
        if (generic_) kwoOS_ResizeWindow(local_, window_, w, h);
        Surfaces();
        return true;
    }
    return true;
}

void Client::TearDown() {
    kwoSURF_Destroy(render_);
    kwoSURF_Destroy(resolve_);
    kwoOS_DestroyDrawable(local_, window_);
    kwoOS_DestroyContext(local_, this);
    kwoOS_DeinitLocalDisplayInfo(dpy_, &local_);
    kwoOS_DestroyWindow(dpy_, window_);
    kwoOS_DestroyDisplay(dpy_);
}

int Client::Run() {
    if (!SetUp()) return Fail(failure_);
    bool answering = false;  // a colour command waits for its frame
    int sizedFrames = 0;     // frames in a row at one size since the command
    for (;;) {
        const std::string command = answering ? "" : PendingCommand();
        if (command == "quit") break;
        if (command.rfind("colour ", 0) == 0) {
            colour_ = 0xff000000u | std::uint32_t(std::strtoul(command.c_str() + 7, nullptr, 16));
            answering = true, sizedFrames = 0;
        }
        const int before = width_ * 65536 + height_;
        if (!Present()) return Fail(failure_);
        sizedFrames = before == width_ * 65536 + height_ ? sizedFrames + 1 : 0;
        // Two frames at one size: the first after a resize has the size
        // before it, cut to the window.
        if (answering && sizedFrames >= 2) {
            XSync(dpy_, False);
            Say("presented");
            answering = false;
        }
    }
    TearDown();
    char line[96];
    std::snprintf(line, sizeof line, "figures %llu %zu %zu %zu", static_cast<unsigned long long>(frames_),
                  StatusKilobytes("VmHWM:"), StatusKilobytes("VmRSS:"), OpenDescriptors());
    Say(line);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s swap|generic X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    Client client(std::string(argv[1]) == "generic", std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                  std::atoi(argv[5]));
    return client.Run();
}

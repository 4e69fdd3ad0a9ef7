// The multi-process soak.  This process is the X client that moves the
// clients' windows and the one that kills and restarts clients; at each
// checkpoint it has every client present a frame of a new colour and reads
// the screen back.  A client that stops answering is a hang, one that ends
// without being killed is a crash, and after the clients quit everything
// they held must have been given back.
#include "process_soak.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "child_process.h"
#include "emu_drm.h"
#include "orb_emu.h"
#include "process_facts.h"
#include "random.h"

namespace reliability {
namespace {

constexpr int kScreenWidth = 800, kScreenHeight = 600;
constexpr int kAnswerMilliseconds = 20000;  // a client that takes longer hangs
constexpr std::size_t kDrawableLockOffset = 64;   // the drawable lock follows the hardware lock
// Clients run in a process group of their own: Ctrl-C in a terminal reaches
// the soak alone, which then ends them as it ends every run.
constexpr bool kOwnGroup = true;

struct ClientSpec {
    const char *route;
    int x, y, width, height;
};
constexpr ClientSpec kClients[] = {
    {"swap", 20, 20, 200, 150},
    {"swap", 300, 60, 160, 120},
    {"generic", 80, 300, 240, 160},
    {"generic", 500, 350, 180, 140},
};
constexpr int kClientCount = int(std::size(kClients));

// A lock word of the shared area, by its byte offset; 0 without an area.
std::uint32_t LockWord(std::size_t offset) {
    auto *area = static_cast<const std::uint8_t *>(emudrm::SharedArea());
    return area ? __atomic_load_n(reinterpret_cast<const std::uint32_t *>(area + offset), __ATOMIC_SEQ_CST) : 0;
}

class Soak {
public:
    Soak(emux::XServer &server, const ProcessSoakOptions &options)
        : server_(server), options_(options), rng_(options.seed) {}
    ProcessSoakResult Run();

private:
    struct Running {
        std::unique_ptr<Child> child;
        Window window = 0;
    };
    void Fail(const std::string &what) {
        if (!result_.ok) return;
        result_.ok = false;
        result_.failure = what;
    }
    // The client's next line within the time a client may take; empty when
    // it hangs or ends (failed either way).
    std::string Answer(int i, const char *waitingFor);
    void Start(int i);
    void Kill(int i);
    void ChangeAWindow();
    void Checkpoint();
    bool HeldByAClient() const;

    emux::XServer &server_;
    const ProcessSoakOptions options_;
    Rng rng_;
    ProcessSoakResult result_;
    Display *mover_ = nullptr;
    Running clients_[kClientCount];
};

std::string Soak::Answer(int i, const char *waitingFor) {
    Child &c = *clients_[i].child;
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, kAnswerMilliseconds) <= 0) {
        std::ostringstream s;
        s << "client " << i << " hangs: no answer within " << kAnswerMilliseconds << " ms while waiting for "
          << waitingFor << " (the shared area's lock words: hardware 0x" << std::hex << LockWord(0)
          << ", drawable 0x" << LockWord(kDrawableLockOffset) << ")";
        Fail(s.str());
        return "";
    }
    std::string line = c.ReadLine();
    if (line.empty() || line.rfind("failed", 0) == 0) {
        const int status = c.Wait();
        std::ostringstream s;
        s << "client " << i << " ended without being killed (" << (line.empty() ? "no output" : line)
          << ", wait status " << status << ") while waiting for " << waitingFor;
        Fail(s.str());
        return "";
    }
    return line;
}

void Soak::Start(int i) {
    const ClientSpec &place = kClients[i];
    clients_[i].child = std::make_unique<Child>();
    Spawn(*clients_[i].child,
          {options_.client, place.route, std::to_string(place.x), std::to_string(place.y), std::to_string(place.width),
           std::to_string(place.height)},
          {"DISPLAY=" + server_.DisplayName(), emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()}, kOwnGroup,
          options_.emulator);
    const std::string line = Answer(i, "its window");
    clients_[i].window = line.rfind("window ", 0) == 0 ? Window(std::strtoul(line.c_str() + 7, nullptr, 16)) : 0;
}

// Whether a client holds the hardware lock (the server's own context and a
// free word do not count).
bool Soak::HeldByAClient() const {
    const std::uint32_t word = LockWord(0);
    return (word & emudrm::kLockHeld) &&
           (word & ~(emudrm::kLockHeld | emudrm::kLockContended)) != emux::XServer::kServerContext;
}

void Soak::Kill(int i) {
    Child &c = *clients_[i].child;
    if (HeldByAClient()) ++result_.killedHolding;  // most likely this one's: the others are blocked or between frames
    kill(c.pid, SIGKILL);
    c.Wait();
    ++result_.kills;
    Start(i);
}

void Soak::ChangeAWindow() {
    const Window w = clients_[rng_.Pick(kClientCount)].window;
    switch (rng_.Pick(5)) {
    case 0: XMoveWindow(mover_, w, rng_.Between(-50, kScreenWidth - 60), rng_.Between(-40, kScreenHeight - 50)); break;
    case 1: XResizeWindow(mover_, w, unsigned(rng_.Between(32, 320)), unsigned(rng_.Between(24, 240))); break;
    case 2: XRaiseWindow(mover_, w); break;
    case 3: XUnmapWindow(mover_, w); break;
    default: XMapWindow(mover_, w); break;
    }
    XSync(mover_, False);
    ++result_.changes;
}

// Every client presents a frame of a new colour; the windows that show
// whole must show it.
void Soak::Checkpoint() {
    ++result_.checkpoints;
    std::uint32_t colours[kClientCount];
    for (int i = 0; i < kClientCount; ++i) {
        colours[i] = std::uint32_t(rng_.Next()) & 0xffffffu;
        char line[32];
        std::snprintf(line, sizeof line, "colour %06x", colours[i]);
        clients_[i].child->WriteLine(line);
    }
    for (int i = 0; i < kClientCount && result_.ok; ++i)
        if (Answer(i, "a frame of its new colour") != "presented") Fail("client " + std::to_string(i) + " did not present");
    if (!result_.ok) return;
    XSync(mover_, False);
    // The windows bottom first, as the X server stacks them.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(mover_, DefaultRootWindow(mover_), &root, &parent, &children, &count);
    std::vector<XWindowAttributes> stacked(count);
    for (unsigned k = 0; k < count; ++k) XGetWindowAttributes(mover_, children[k], &stacked[k]);
    for (unsigned k = 0; k < count; ++k) {
        const XWindowAttributes &a = stacked[k];
        int client = -1;
        for (int i = 0; i < kClientCount; ++i)
            if (clients_[i].window == children[k]) client = i;
        if (client < 0 || a.map_state != IsViewable || a.x < 0 || a.y < 0 || a.x + a.width > kScreenWidth ||
            a.y + a.height > kScreenHeight)
            continue;
        bool covered = false;
        for (unsigned above = k + 1; above < count; ++above) {
            const XWindowAttributes &o = stacked[above];
            covered |= o.map_state == IsViewable && o.x < a.x + a.width && a.x < o.x + o.width &&
                       o.y < a.y + a.height && a.y < o.y + o.height;
        }
        if (covered) continue;
        for (auto [x, y] : {std::pair{0, 0}, {a.width - 1, a.height - 1}, {a.width / 2, a.height / 3}}) {
            XImage *image = XGetImage(mover_, DefaultRootWindow(mover_), a.x + x, a.y + y, 1, 1, AllPlanes, ZPixmap);
            const std::uint32_t seen = image ? std::uint32_t(XGetPixel(image, 0, 0)) & 0xffffffu : 0xdeadbeefu;
            if (image) XDestroyImage(image);
            if (seen != colours[client]) {
                std::ostringstream s;
                s << "client " << client << " (" << kClients[client].route << ") shows 0x" << std::hex << seen
                  << " at " << std::dec << x << "," << y << " of its window, not its frame's 0x" << std::hex
                  << colours[client];
                Fail(s.str());
                break;
            }
        }
        ++result_.framesChecked;
    }
    if (children) XFree(children);
}

ProcessSoakResult Soak::Run() {
    const std::size_t contexts = server_.Contexts().size(), drawables = server_.Drawables().size(),
                      pixmaps = server_.LivePixmaps(), gcs = server_.LiveGCs(), files = emudrm::OpenDescriptors();
    mover_ = XOpenDisplay(server_.DisplayName().c_str());
    if (!mover_) {
        Fail("cannot connect to " + server_.DisplayName());
        return result_;
    }
    for (int i = 0; i < kClientCount && result_.ok; ++i) Start(i);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (result_.ok && elapsed() < options_.seconds && (!options_.goOn || options_.goOn(result_))) {
        const int action = rng_.Pick(20);
        if (action < 12) {
            ChangeAWindow();
        } else if (action < 15) {
            Kill(rng_.Pick(kClientCount));
        } else if (action < 17) {
            Checkpoint();
        } else {
            usleep(20000);  // the clients present on their own meanwhile
        }
    }
    if (result_.ok) Checkpoint();

    // The clients tear down; this process gives nothing back of its own.
    std::ostringstream figures;
    for (int i = 0; i < kClientCount && result_.ok; ++i) {
        clients_[i].child->WriteLine("quit");
        std::string line = Answer(i, "its figures");
        while (result_.ok && line == "presented") line = Answer(i, "its figures");
        std::uint64_t frames = 0;
        std::size_t peak = 0, resident = 0, descriptors = 0;
        if (std::sscanf(line.c_str(), "figures %llu %zu %zu %zu", reinterpret_cast<unsigned long long *>(&frames),
                        &peak, &resident, &descriptors) == 4) {
            result_.frames += frames;
            figures << "  client " << i << " (" << kClients[i].route << "): " << frames << " frames, peak " << peak
                    << " kB, at the end " << resident << " kB and " << descriptors << " descriptors\n";
        }
        const int status = clients_[i].child->Wait();
        if (result_.ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            Fail("client " + std::to_string(i) + " ended with wait status " + std::to_string(status));
    }
    XCloseDisplay(mover_);
    auto settled = [&] {
        return server_.Contexts().size() == contexts && server_.Drawables().size() == drawables &&
               server_.LivePixmaps() == pixmaps && server_.LiveGCs() == gcs && emudrm::OpenDescriptors() == files &&
               !HeldByAClient();
    };
    for (int wait = 0; wait < 100 && !settled(); ++wait) usleep(20000);
    if (result_.ok && !settled()) {
        std::ostringstream s;
        s << "not given back: DRI contexts " << contexts << " -> " << server_.Contexts().size() << ", drawables "
          << drawables << " -> " << server_.Drawables().size() << ", pixmaps " << pixmaps << " -> "
          << server_.LivePixmaps() << ", GCs " << gcs << " -> " << server_.LiveGCs() << ", device files " << files
          << " -> " << emudrm::OpenDescriptors() << (HeldByAClient() ? ", the lock still held" : "");
        Fail(s.str());
    }
    figures << "  this process: peak " << StatusKilobytes("VmHWM:") << " kB, at the end " << StatusKilobytes("VmRSS:")
            << " kB\n";
    result_.figures = figures.str();
    return result_;
}

}  // namespace

ProcessSoakResult RunProcessSoak(emux::XServer &server, const ProcessSoakOptions &options) {
    Soak soak(server, options);
    return soak.Run();
}

}  // namespace reliability

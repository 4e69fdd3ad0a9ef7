// The multi-process soak.  This process is the X client that moves the
// clients' windows and the one that kills and restarts clients; at each
// checkpoint it has every client present a frame of a new colour and reads
// the whole screen back: every client's window shows its colour wherever it
// shows, the desktop wherever no window does.  A client that stops
// answering is a hang, one that ends without being killed is a crash, and
// after the clients quit everything they held must have been given back.
#include "process_soak.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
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
#include "screen_picture.h"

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

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
    void Launch(int i);
    void AwaitWindow(int i);
    void Start(int i);
    void Kill(int i);
    void ChangeAWindow();
    void Checkpoint();
    void TimedCheckpoint();
    void Quit();
    bool HeldByAClient() const;
    double Elapsed() const { return SecondsSince(start_); }

    emux::XServer &server_;
    const ProcessSoakOptions options_;
    Rng rng_;
    ProcessSoakResult result_;
    Display *mover_ = nullptr;
    std::unique_ptr<ScreenReader> reader_;
    Picture desktop_;  // the root window's background, as read at the start
    std::vector<std::uint32_t> seen_;
    Running clients_[kClientCount];
    // The phase's time covers its clients' start and teardown too: a kill
    // is taken only while its restart fits, and the last checkpoint is
    // kept time for.  Each is the longest seen so far (under an emulator a
    // client takes seconds to start).
    const Clock::time_point start_ = Clock::now();
    double startCost_ = 0, checkpointCost_ = 0;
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

void Soak::Launch(int i) {
    const ClientSpec &place = kClients[i];
    clients_[i].child = std::make_unique<Child>();
    Spawn(*clients_[i].child,
          {options_.client, place.route, std::to_string(place.x), std::to_string(place.y), std::to_string(place.width),
           std::to_string(place.height)},
          {"DISPLAY=" + server_.DisplayName(), emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()}, kOwnGroup,
          options_.emulator);
}

void Soak::AwaitWindow(int i) {
    const std::string line = Answer(i, "its window");
    clients_[i].window = line.rfind("window ", 0) == 0 ? Window(std::strtoul(line.c_str() + 7, nullptr, 16)) : 0;
}

void Soak::Start(int i) {
    const auto begun = Clock::now();
    Launch(i);
    AwaitWindow(i);
    startCost_ = std::max(startCost_, SecondsSince(begun));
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

// Every client presents a frame of a new colour; the whole screen is read
// back.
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
    // The windows bottom first, as the X server stacks them: each client's
    // shows its colour wherever it shows, the desktop shows where none does.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(mover_, DefaultRootWindow(mover_), &root, &parent, &children, &count);
    Picture wanted = desktop_;
    Coverage coverage(kScreenWidth, kScreenHeight);
    std::vector<int> owners;  // the client of each window placed, -1: not a client's
    for (unsigned k = 0; k < count; ++k) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(mover_, children[k], &a) || a.map_state != IsViewable) continue;
        int client = -1;
        for (int i = 0; i < kClientCount; ++i)
            if (clients_[i].window == children[k]) client = i;
        coverage.Place(int(owners.size()), Area{a.x, a.y, a.width, a.height});
        owners.push_back(client);
    }
    if (children) XFree(children);
    std::vector<bool> shows(owners.size(), false);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x)
            if (const int k = coverage.At(x, y); k != kDesktop) {
                wanted.At(x, y) = owners[std::size_t(k)] >= 0 ? colours[owners[std::size_t(k)]] : kAnyColour;
                shows[std::size_t(k)] = true;
            }
    result_.framesChecked += int(std::count(shows.begin(), shows.end(), true));
    if (!reader_->Read(&seen_)) return Fail("cannot read the screen");
    const Difference d = Compare(wanted, seen_);
    if (d.pixels == 0) return;
    const int k = coverage.At(d.x, d.y), client = k == kDesktop ? -1 : owners[std::size_t(k)];
    std::ostringstream s;
    s << d.pixels << " pixels of the screen differ, the first at (" << d.x << "," << d.y << "), where "
      << (client >= 0 ? "client " + std::to_string(client) + " (" + kClients[client].route + ") shows"
                      : "the desktop shows")
      << ": " << ColourName(d.seen) << ", not " << ColourName(d.wanted);
    Fail(s.str());
}

void Soak::TimedCheckpoint() {
    const auto begun = Clock::now();
    Checkpoint();
    checkpointCost_ = std::max(checkpointCost_, SecondsSince(begun));
}

// All clients are asked to quit at once, then each is heard to its end.
void Soak::Quit() {
    if (!result_.ok) return;
    for (Running &c : clients_) c.child->WriteLine("quit");
    std::ostringstream figures;
    for (int i = 0; i < kClientCount && result_.ok; ++i) {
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
    result_.figures = figures.str();
}

ProcessSoakResult Soak::Run() {
    const std::size_t contexts = server_.Contexts().size(), drawables = server_.Drawables().size(),
                      pixmaps = server_.LivePixmaps(), gcs = server_.LiveGCs(), files = emudrm::OpenDescriptors();
    mover_ = XOpenDisplay(server_.DisplayName().c_str());
    if (!mover_) {
        Fail("cannot connect to " + server_.DisplayName());
        return result_;
    }
    reader_ = std::make_unique<ScreenReader>(server_.XvfbDisplayName());
    if (!reader_->ReadDesktop(mover_, &seen_) || seen_.size() != std::size_t(kScreenWidth) * kScreenHeight) {
        Fail("cannot read the screen of " + server_.XvfbDisplayName());
        return result_;
    }
    desktop_ = Picture(kScreenWidth, kScreenHeight, 0);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) desktop_.At(x, y) = seen_[std::size_t(y) * kScreenWidth + x];
    // The clients start at once, as their restarts each take a start's time.
    for (int i = 0; i < kClientCount && result_.ok; ++i) Launch(i);
    for (int i = 0; i < kClientCount && result_.ok; ++i) AwaitWindow(i);
    startCost_ = Elapsed();
    auto left = [&] { return options_.seconds - Elapsed(); };
    while (result_.ok && left() > checkpointCost_ && (!options_.goOn || options_.goOn(result_))) {
        const int action = rng_.Pick(20);
        if (action < 12) {
            ChangeAWindow();
        } else if (action < 15) {
            const int i = rng_.Pick(kClientCount);
            if (left() > startCost_ + checkpointCost_) Kill(i);
        } else if (action < 17) {
            TimedCheckpoint();
        } else {
            usleep(20000);  // the clients present on their own meanwhile
        }
    }
    if (result_.ok) Checkpoint();

    // The clients tear down; this process gives nothing back of its own.
    Quit();
    XCloseDisplay(mover_);
    reader_.reset();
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
    result_.figures += "  this process: peak " + std::to_string(StatusKilobytes("VmHWM:")) + " kB, at the end " +
                       std::to_string(StatusKilobytes("VmRSS:")) + " kB\n";
    return result_;
}

}  // namespace

ProcessSoakResult RunProcessSoak(emux::XServer &server, const ProcessSoakOptions &options) {
    Soak soak(server, options);
    return soak.Run();
}

}  // namespace reliability

// orb_bench_apps (`./run bench --apps`): real programs' figures through each
// route of the backend, beside Mesa's own X11 EGL platform on the same
// emulated X server and on a plain Xvfb.  glmark2-es2's score over a fixed
// set of its scenes in a 640x480 window and with --fullscreen, and
// es2gears' frames per second over its first five seconds; every program
// runs through orb_info_launcher, as `./run app` runs it, one after another,
// the rows interleaved for each repetition, and each figure is the median
// of the repetitions.  Mesa renders on one thread everywhere, so that the
// rows differ in how frames are presented.  Prints the table and writes it
// with a chart to out/bench/ (apps.txt, apps.png, apps.dat, apps.gp).
//
//   orb_bench_apps [--repetitions N] [--out DIR]
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

struct Row {
    const char *name;
    const char *how;                    // the table's explanation
    std::vector<std::string> launcher;  // orb_info_launcher's options
    bool ours;                          // the emulated EGL library, else Mesa's X11 platform
    const char *swap;                   // ORB_EMU_EGL_SWAP
    bool covered;                       // another window kept over the program's
};

const Row kRows[] = {
    {"legacy", "sync swap, window without video memory (full screen: onto the screen)", {"--legacy"}, true, "sync", false},
    {"direct", "sync swap, composited window (full screen: onto the screen)", {}, true, "sync", false},
    {"fallback", "sync swap, composited window partly covered", {}, true, "sync", true},
    {"generic", "generic swap, window without video memory", {"--legacy"}, true, "generic", false},
    {"generic-comp", "generic swap, composited window", {}, true, "generic", false},
    {"mesa-x11-emu", "Mesa's X11 EGL platform on the same emulated X server", {}, false, "sync", false},
    {"mesa-x11-xvfb", "Mesa's X11 EGL platform on a plain Xvfb", {"--plain"}, false, "sync", false},
};

enum Figure { kGlmark2Window, kGlmark2FullScreen, kGears, kFigures };
const char *kFigureNames[kFigures] = {"glmark2 640x480", "glmark2 full screen", "es2gears fps"};

const std::vector<std::string> kScenes = {"build:use-vbo=true", "texture", "shading:shading=phong", "bump:bump-render=normals",
                                          "effect2d", "desktop", "jellyfish"};

// A window kept over the top left corner of the screen, where the programs
// put theirs, by a client of its own: raised again whenever another window
// is mapped or restacked above it.
class Cover {
public:
    explicit Cover(const std::string &display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0x4a5a6a;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 160, 120, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        thread_ = std::thread([this] { Keep(); });
    }
    ~Cover() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    Cover(const Cover &) = delete;
    Cover &operator=(const Cover &) = delete;

private:
    void Keep() {
        while (!stop_) {
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            if (!XPending(dpy_) && poll(&p, 1, 50) <= 0) continue;
            bool raise = false;
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                raise |= (e.type == MapNotify && e.xmap.window != window_) ||
                         (e.type == ConfigureNotify && e.xconfigure.window != window_);
            }
            if (raise) {
                XRaiseWindow(dpy_, window_);
                XSync(dpy_, False);
                XEvent drop;  // its own restack
                while (XCheckTypedWindowEvent(dpy_, window_, ConfigureNotify, &drop)) {
                }
            }
        }
    }
    Display *dpy_;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Setup {
    std::string launcher, eglDir, glmark2, gears, stdbuf;
};

// One run of a program on a row's platform; the figure it printed, or
// nullopt (said on standard error).
std::optional<double> Measure(const Setup &s, const Row &row, Figure figure) {
    bench::ChildProcess::Options o;
    o.argv = {s.launcher};
    o.argv.insert(o.argv.end(), row.launcher.begin(), row.launcher.end());
    o.argv.push_back("--");
    if (figure == kGears) {
        // Its figures line by line into a pipe, which it would buffer.
        o.argv.insert(o.argv.end(), {s.stdbuf, "-oL", s.gears});
    } else {
        o.argv.push_back(s.glmark2);
        if (figure == kGlmark2FullScreen) o.argv.push_back("--fullscreen"); else o.argv.insert(o.argv.end(), {"-s", "640x480"});
        for (const std::string &scene : kScenes) o.argv.insert(o.argv.end(), {"-b", scene + ":duration=1.0"});
    }
    o.pipes = true;
    o.env = {{"LP_NUM_THREADS", "1"}, {"MESA_SHADER_CACHE_DISABLE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    if (row.ours) {
        const char *path = std::getenv("LD_LIBRARY_PATH");
        o.env.push_back({"LD_LIBRARY_PATH", s.eglDir + (path ? std::string(":") + path : "")});
        o.env.push_back({"ORB_EMU_EGL_SWAP", row.swap});
    } else {
        // Mesa's X11 platform over plain X11: no DRI3 (no buffers passed as
        // descriptors, which the proxy refuses).
        o.env.insert(o.env.end(), {{"EGL_PLATFORM", "x11"}, {"LIBGL_DRI3_DISABLE", "1"}});
    }
    bench::ChildProcess child(o);
    const auto first = child.ReadLine();  // "emulated platform: X server :N.S (...)"
    std::optional<Cover> cover;
    if (first && row.covered) {
        const std::size_t at = first->find("X server ") + 9;
        cover.emplace(first->substr(at, first->find(' ', at) - at));
    }
    std::optional<double> value;
    while (auto line = child.ReadLine()) {
        if (figure == kGears) {
            const std::size_t at = line->find(" seconds = ");
            if (at == std::string::npos) continue;
            value = std::atof(line->c_str() + at + 11);
            cover.reset();  // before the server goes with the program
            child.Signal(SIGINT);
            break;
        }
        const std::size_t at = line->find("glmark2 Score: ");
        if (at == std::string::npos) continue;
        value = std::atof(line->c_str() + at + 15);
        cover.reset();  // the program ends next, and the server with it
    }
    const int status = child.Wait();
    if (!value || (figure != kGears && status != 0))
        std::fprintf(stderr, "orb_bench_apps: %s on %s gave no figure (exit status %d)\n", kFigureNames[figure],
                     row.name, status);
    return value;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Table(const std::vector<std::vector<double>> &medians, int repetitions) {
    std::ostringstream out;
    char line[256];
    out << "real programs: medians of " << repetitions << " interleaved repetitions; in brackets the ratio to Mesa's X11 "
        << "platform on the same emulated server\n";
    std::snprintf(line, sizeof line, "%-14s %22s %22s %22s\n", "route", kFigureNames[0], kFigureNames[1], kFigureNames[2]);
    out << line;
    const std::size_t peer = 5;
    for (std::size_t r = 0; r < std::size(kRows); ++r) {
        std::snprintf(line, sizeof line, "%-14s", kRows[r].name);
        out << line;
        for (int f = 0; f < kFigures; ++f) {
            const double v = medians[r][std::size_t(f)], p = medians[peer][std::size_t(f)];
            if (v < 0)
                std::snprintf(line, sizeof line, " %22s", "n/a");
            else
                std::snprintf(line, sizeof line, " %14.0f (%5.2f)", v, p > 0 ? v / p : 0.0);
            out << line;
        }
        out << "\n";
    }
    out << "\n";
    for (const Row &row : kRows) out << "  " << row.name << ": " << row.how << "\n";
    out << "glmark2 scenes, 1 s each:";
    for (const std::string &scene : kScenes) out << " " << scene;
    out << "\n";
    return out.str();
}

bool Chart(const std::vector<std::vector<double>> &medians, const std::string &dir) {
    {
        std::ofstream dat(dir + "/apps.dat");
        for (std::size_t r = 0; r < std::size(kRows); ++r) {
            dat << kRows[r].name;
            for (int f = 0; f < kFigures; ++f) dat << " " << std::max(0.0, medians[r][std::size_t(f)]);
            dat << "\n";
        }
        std::ofstream gp(dir + "/apps.gp");
        gp << "set terminal pngcairo size 1200,420 font ',10'\nset output '" << dir << "/apps.png'\n"
           << "set multiplot layout 1,3 title \"Real programs: the backend's routes (blue) and Mesa's X11 EGL (orange)\"\n"
           << "set style fill solid 0.8\nset boxwidth 0.7\nset xtics rotate by -40\nset yrange [0:*]\nunset key\n";
        for (int f = 0; f < kFigures; ++f)
            gp << "set title '" << kFigureNames[f] << "'\nplot '" << dir << "/apps.dat' using 0:" << f + 2
               << ":($0 >= 5 ? 0xe08020 : 0x3060c0):xtic(1) with boxes lc rgb variable\n";
        gp << "unset multiplot\n";
    }
    const auto gnuplot = bench::FindOnPath("gnuplot");
    if (!gnuplot) return false;
    bench::ChildProcess plot({{*gnuplot, dir + "/apps.gp"}, {}, false, false, {}});
    return plot.Wait() == 0;
}

int Usage(const char *problem) {
    std::fprintf(stderr, "orb_bench_apps: %s\nusage: orb_bench_apps [--repetitions N] [--out DIR]\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int repetitions = 3;
    std::string out = "out/bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--repetitions" && i + 1 < argc && (repetitions = std::atoi(argv[i + 1])) >= 1 && repetitions <= 100) {
            ++i;
        } else if (a == "--out" && i + 1 < argc && *argv[i + 1]) {
            out = argv[++i];
        } else {
            return Usage(("unknown option or value: " + a).c_str());
        }
    }
    const auto glmark2 = bench::FindOnPath("glmark2-es2");
    auto gears = bench::FindOnPath("es2gears_x11");
    if (!gears) gears = bench::FindOnPath(ORB_ES2GEARS_NAME);
    const auto stdbuf = bench::FindOnPath("stdbuf");
    if (!glmark2 || !gears || !stdbuf) {
        std::fprintf(stderr, "orb_bench_apps: glmark2-es2, es2gears_x11 or stdbuf is not installed\n");
        return 1;
    }
    const Setup setup{ORB_LAUNCHER, ORB_EMU_EGL_DIR, *glmark2, *gears, *stdbuf};
    std::vector<std::vector<std::vector<double>>> runs(std::size(kRows), std::vector<std::vector<double>>(kFigures));
    bool complete = true;
    for (int rep = 0; rep < repetitions; ++rep)
        for (int f = 0; f < kFigures; ++f)
            for (std::size_t r = 0; r < std::size(kRows); ++r) {
                std::fprintf(stderr, "repetition %d of %d: %s on %s\n", rep + 1, repetitions, kFigureNames[f], kRows[r].name);
                if (auto v = Measure(setup, kRows[r], Figure(f))) runs[r][std::size_t(f)].push_back(*v);
                else complete = false;
            }
    std::vector<std::vector<double>> medians(std::size(kRows), std::vector<double>(kFigures));
    for (std::size_t r = 0; r < std::size(kRows); ++r)
        for (int f = 0; f < kFigures; ++f) medians[r][std::size_t(f)] = Median(runs[r][std::size_t(f)]);
    const std::string table = Table(medians, repetitions);
    std::fputs(table.c_str(), stdout);
    std::filesystem::create_directories(out);
    std::ofstream(out + "/apps.txt") << table;
    const bool charted = Chart(medians, out);
    if (!charted) std::fprintf(stderr, "orb_bench_apps: no chart (gnuplot missing or failed)\n");
    std::printf("written: %s/apps.txt%s\n", out.c_str(), charted ? (", " + out + "/apps.png").c_str() : "");
    return complete && charted ? 0 : 1;
}

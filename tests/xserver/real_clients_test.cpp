// Real X clients get the same answers from the emulated X server as from a
// plain Xvfb of the same screens, but for the display's name and the two
// extensions the emulated server adds.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "launch.h"
#include "xserver_fixture.h"
#include "xvfb.h"

namespace {

constexpr char kWindowName[] = "orb-side-by-side";

// What the program writes to its standard output, on `display`; a program
// that has not ended within a minute is killed (it hangs).
std::string Output(const std::vector<std::string> &args, const std::string &display) {
    Child child;
    std::vector<std::string> argv = args;
    argv[0] = emux::FindOnPath(args[0]).value_or(args[0]);
    Spawn(child, argv, {"DISPLAY=" + display}, false, "");
    if (child.pid <= 0) return "cannot start " + args[0];
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) return text + "\n[" + args[0] + " hangs]";
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    child.Wait();
    return text;
}

// The output as both servers should give it: the display's name, and every
// resource id (the clients' id ranges differ) by its order of appearance.
std::string Normalised(std::string text, const std::string &display) {
    const std::string number = display.substr(0, display.find('.'));
    for (std::size_t at; (at = text.find(number)) != std::string::npos;) text.replace(at, number.size(), ":DISPLAY");
    const std::regex decimalWindow("Window ([0-9]+)");  // xdotool's way
    std::smatch m;
    while (std::regex_search(text, m, decimalWindow)) {
        char hexId[24];
        std::snprintf(hexId, sizeof hexId, "window 0x%lx", std::stoul(m.str(1)));
        text.replace(std::size_t(m.position(0)), std::size_t(m.length(0)), hexId);
    }
    std::map<std::string, std::string> ids;
    std::string out;
    const std::regex hex("\\b0x[0-9a-f]+\\b");
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        auto [entry, added] = ids.try_emplace(it->str(), "id" + std::to_string(ids.size()));
        out += entry->second;
        last = (*it)[0].second;
    }
    return out.append(last, text.cend());
}

// xdpyinfo's list without the emulated extensions, whose count it returns.
int WithoutEmulatedExtensions(std::string &text) {
    int count = 0;
    for (const char *name : {"XFree86-DRI", "zelext"}) {
        const std::string line = "    " + std::string(name) + "\n";
        if (auto at = text.find(line); at != std::string::npos) text.erase(at, line.size()), ++count;
    }
    const std::regex number("number of extensions: +([0-9]+)");
    std::smatch m;
    if (std::regex_search(text, m, number))
        text.replace(m.position(1), m.length(1), std::to_string(std::stoi(m.str(1)) - count));
    return count;
}

// The lines of `a` that `b` lacks, for a failure's message.
std::string LinesOnlyIn(const std::string &a, const std::string &b) {
    std::string out;
    std::istringstream lines(a);
    for (std::string line; std::getline(lines, line);)
        if (b.find(line + "\n") == std::string::npos) out += "  " + line + "\n";
    return out;
}

// A window of a client that stays while the programs run.
struct NamedWindow {
    explicit NamedWindow(const std::string &display) : dpy(XOpenDisplay(display.c_str())) {
        if (!dpy) return;
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 20, 50, 40, 1, 0, 0);
        XStoreName(dpy, w, kWindowName);
        XMapWindow(dpy, w);
        XSync(dpy, False);
    }
    ~NamedWindow() {
        if (dpy) XCloseDisplay(dpy);
    }
    Display *dpy;
};

class RealClientsTest : public XServerTest {};

TEST_F(RealClientsTest, AnswerAsOnAPlainXvfbButForTheDisplayAndTheAddedExtensions) {
    emux::Xvfb plain({{320, 240, 24}}, true);  // as the emulated server starts its own
    const std::string plainName = ":" + std::to_string(plain.Display()) + ".0";
    const std::string emulatedName = server->DisplayName();
    NamedWindow onPlain(plainName), onEmulated(emulatedName);
    ASSERT_TRUE(onPlain.dpy && onEmulated.dpy);

    std::vector<std::vector<std::string>> programs = {
        {"xdpyinfo"}, {"xwininfo", "-root", "-tree"}, {"xwininfo", "-root", "-children"},
        {"xwininfo", "-root", "-events"}, {"xprop", "-root"}};
    if (emux::FindOnPath("xdotool"))
        programs.push_back({"xdotool", "search", "--name", kWindowName, "getwindowgeometry", "%@"});
    else
        std::printf("xdotool is not installed (./run test installs it): its answers are not compared\n");
    for (const auto &program : programs) {
        std::string what;
        for (const auto &arg : program) what += arg + " ";
        SCOPED_TRACE(what);
        std::string emulated = Output(program, emulatedName), expected = Output(program, plainName);
        if (program[0] == "xdpyinfo") {
            EXPECT_EQ(WithoutEmulatedExtensions(emulated), 2) << "it lists both emulated extensions";
            EXPECT_EQ(WithoutEmulatedExtensions(expected), 0);
        }
        EXPECT_NE(expected.find(program[0] == "xdotool" ? "Geometry: 50x40" : ""), std::string::npos) << expected;
        emulated = Normalised(emulated, emulatedName), expected = Normalised(expected, plainName);
        EXPECT_TRUE(emulated == expected) << "only on the emulated server:\n" << LinesOnlyIn(emulated, expected)
                                          << "only on the plain Xvfb:\n" << LinesOnlyIn(expected, emulated);
    }
}

}  // namespace

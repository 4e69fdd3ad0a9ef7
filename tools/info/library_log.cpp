/*
 * Captures the backend library's log in an anonymous memory file and turns its lines into records.
 * Open has to run before the library loads, since it passes the file on through environment
 * variables; each Take then returns what was added since the one before. The Parse functions work
 * on single lines that Take has stripped of their prefix, and answer nullopt for lines of another
 * kind.
 */
#include "library_log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace orbinfo {
namespace {

constexpr const char kPrefix[] = "libORB_egl: ";

// The text after "LEVEL: " when it starts with `what`.
std::optional<std::string> After(const std::string &line, const std::string &what) {
    // A match needs `what` directly after the first ": ", so the level may be any text without
    // that pair.
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos || line.compare(colon + 2, what.size(), what) != 0) return std::nullopt;
    return line.substr(colon + 2 + what.size());
}

}  // namespace

bool LibraryLog::Open() {
    // Not inherited by programs the tool might start; the library opens the
    // file by its name in this process.
    fd_ = memfd_create("orb-egl-info-log", MFD_CLOEXEC);
    if (fd_ < 0) return false;
    setenv("ORB_EGL_LOG", "debug", 1);
    // Opening /proc/self/fd/N opens the memory file anew, so the library writes at a file position
    // of its own.
    setenv("ORB_EGL_LOG_FILE", ("/proc/self/fd/" + std::to_string(fd_)).c_str(), 1);
    return true;
}

std::vector<std::string> LibraryLog::Take() {
    std::vector<std::string> lines;
    if (fd_ < 0) return lines;
    char buffer[4096];
    // pread leaves the descriptor's position alone; offset_ remembers how far the log has been
    // read.
    for (ssize_t n; (n = pread(fd_, buffer, sizeof buffer, offset_)) > 0;) {
        offset_ += n;
        partial_.append(buffer, std::size_t(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partial_.substr(start, end - start);
        if (echo) std::fprintf(stderr, "  | %s\n", line.c_str());
        if (line.rfind(kPrefix, 0) == 0) lines.push_back(line.substr(sizeof kPrefix - 1));
    }
    // A last line still without its newline stays here until a later call reads the rest.
    partial_.erase(0, start);
    return lines;
}

std::optional<DriLine> ParseDriLine(const std::string &line) {
    auto rest = After(line, "dri ");
    if (!rest) return std::nullopt;
    std::istringstream in(*rest);
    DriLine d;
    std::string outcome;
    if (!(in >> d.step >> outcome) || (outcome != "ok" && outcome != "failed")) return std::nullopt;
    d.ok = outcome == "ok";
    for (std::string word; in >> word;) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) break;  // the text of a failure follows its numbers
        d.values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // In "open failed status=-1 errno=13 (Permission denied): no access", errorText becomes
    // "Permission denied" and text "no access".
    const std::size_t open = rest->find(" ("), text = rest->find("): ");
    if (!d.ok && open != std::string::npos && text != std::string::npos && open < text) {
        d.errorText = rest->substr(open + 2, text - open - 2);
        d.text = rest->substr(text + 3);
    }
    return d;
}

namespace {

// The window of a line that starts with `what` followed by its id, and the
// text after the id.
std::optional<std::pair<unsigned long, std::string>> WindowLine(const std::string &line, const std::string &what) {
    auto rest = After(line, what);
    if (!rest) return std::nullopt;
    char *end = nullptr;
    const unsigned long window = std::strtoul(rest->c_str(), &end, 16);
    if (!end || end == rest->c_str()) return std::nullopt;
    return std::pair{window, std::string(end)};
}

}  // namespace

std::optional<RouteLine> ParseRouteLine(const std::string &line) {
    auto w = WindowLine(line, "route window=");
    const std::size_t colon = w ? w->second.find(": ") : std::string::npos;
    // For "0x1a NAME: reason" the part after the id is " NAME: reason": the colon is at 5, so the
    // route is the 4 characters from 1 and the reason starts at 7.
    if (colon == std::string::npos || w->second[0] != ' ') return std::nullopt;
    return RouteLine{w->first, w->second.substr(1, colon - 1), w->second.substr(colon + 2)};
}

std::optional<RouteLine> ParseFrameLine(const std::string &line) {
    auto w = WindowLine(line, "frame window=");
    if (!w || w->second.rfind(" route=", 0) != 0) return std::nullopt;
    RouteLine r{w->first, "", ""};
    std::istringstream(w->second.substr(7)) >> r.route;
    return r;
}

}  // namespace orbinfo

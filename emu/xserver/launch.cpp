/*
 * Prepares the path, environment and argument array for starting a program. The results own their
 * strings, except for the array, which points into its caller's.
 */
#include "launch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char **environ;

namespace emux {

std::optional<std::string> FindOnPath(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
    const char *path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        // An empty PATH entry is skipped, not taken as the current directory.
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string> &extra) {
    std::vector<std::string> out(extra);
    for (char **e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        // The name keeps its equals sign, so PATH= in the environment is not displaced by an extra
        // PATHEXT=x.
        const std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string &x) { return x.rfind(name, 0) == 0; }))
            out.push_back(entry);
    }
    return out;
}

// The pointers borrow the strings' storage: `strings` must outlive the array and stay unchanged
// while it is used.
std::vector<char *> ExecArray(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace emux

// The library's log: ORB_EGL_LOG chooses the level and ORB_EGL_LOG_FILE the
// file the lines go to (standard error without one), both read once as the
// library loads, so that a frame never looks at the environment.
//
// A line is formatted on the caller's stack and leaves in one write(2):
// lines of several threads, or of several processes appending to one file,
// never mix, and logging allocates nothing.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kw_hal_user_dri.h"

kweLOG_LEVEL logLevel = kwvLOG_WARNING;

namespace {

constexpr const char *kLevelNames[] = {"none", "error", "warning", "info", "debug"};
static_assert(std::size(kLevelNames) == kwvLOG_DEBUG + 1, "a name per level");

// Longer lines are cut, and end with "...".
constexpr std::size_t kLineBytes = 512;

int logFd = STDERR_FILENO;

bool LevelNamed(const char *name, kweLOG_LEVEL *level) {
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
        if (strcasecmp(name, kLevelNames[i]) == 0) {
            *level = kweLOG_LEVEL(i);
            return true;
        }
    return false;
}

__attribute__((constructor)) void ConfigureLog() {
    const int savedErrno = errno;
    const char *chosen = std::getenv("ORB_EGL_LOG");
    const bool unknown = chosen && *chosen && !LevelNamed(chosen, &logLevel);
    const char *file = std::getenv("ORB_EGL_LOG_FILE");
    if (logLevel != kwvLOG_NONE && file && *file) {
        // Appended to, so that several processes can share one file.
        const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            logFd = fd;
        else
            KW_LOG(kwvLOG_WARNING, "cannot open ORB_EGL_LOG_FILE=%s (%s): the log goes to standard error", file,
                   std::strerror(errno));
    }
    if (unknown)
        KW_LOG(kwvLOG_WARNING, "ORB_EGL_LOG=%s is not a level (none, error, warning, info, debug): using warning",
               chosen);
    errno = savedErrno;
}

}  // namespace

void LogLine(kweLOG_LEVEL level, const char *format, ...) {
    if (level <= kwvLOG_NONE || level > kwvLOG_DEBUG) return;
    const int savedErrno = errno;
    char line[kLineBytes];
    // Room for the newline is kept at the end whatever the text's length.
    const std::size_t room = sizeof line - 1;
    std::size_t length = std::size_t(std::snprintf(line, room, "libORB_egl: %s: ", kLevelNames[level]));
    va_list args;
    va_start(args, format);
    const int text = std::vsnprintf(line + length, room - length, format, args);
    va_end(args);
    if (text > 0 && std::size_t(text) >= room - length) {
        length = room - 1;  // what vsnprintf kept, without its terminator
        std::memcpy(line + length - 3, "...", 3);
    } else if (text > 0) {
        length += std::size_t(text);
    }
    line[length++] = '\n';
    while (write(logFd, line, length) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

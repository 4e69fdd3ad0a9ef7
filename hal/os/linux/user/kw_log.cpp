// The library's log: ORB_EGL_LOG chooses the level and ORB_EGL_LOG_FILE the
// file the lines go to (standard error without one), both read once as the
// library loads, so that a frame never looks at the environment.
//
// A line is formatted on the caller's stack and leaves in one write(2):
// lines of several threads, or of several processes appending to one file,
// never mix, and logging allocates nothing.  No line leaves while its
// thread holds drmMutex (and with it, mostly, the hardware lock that the X
// server and every other client wait for): a file or pipe that does not
// take a line at once would stall the whole display.  The holder's lines
// wait in a small buffer that drmMutex guards and leave once it is given
// back.
//
// Opening the file never waits, and a file that does not take a line (a
// full disk, a FIFO whose reader has gone) loses that line: standard error
// is told once.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
// The file's name as the environment gave it, copied (the program may change
// its environment), for the line that says it cannot be written.
char logFileName[kLineBytes / 2];
// A FIFO raises SIGPIPE at each write once its reader has gone.
bool logIsFifo;
std::atomic<bool> writeFailureSaid{false};

// The thread that holds drmMutex (none: a value no thread has), tested by
// every line; and the lines it made meanwhile, which only it touches.
std::atomic<pthread_t> drmMutexHolder{};
constexpr std::size_t kHeldBytes = 4 * kLineBytes;
struct HeldLines {
    char bytes[kHeldBytes];
    std::size_t length;
    unsigned dropped;  // lines that did not fit
} held;

bool HoldsDrmMutex() { return pthread_equal(drmMutexHolder.load(std::memory_order_relaxed), pthread_self()); }

// Whether all of `bytes` went out; errno says why not.
bool WriteAll(int fd, const char *bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // a device that takes no byte
        if (n <= 0) return false;
        bytes += n, length -= std::size_t(n);
    }
    return true;
}

// SIGPIPE ends a program by default, and a library must not change what the
// program does with a signal: the writing thread blocks it for the write
// and takes back the one the write raised (unless one was already waiting,
// which is the program's).
bool WriteAllToFifo(const char *bytes, std::size_t length) {
    sigset_t pipeSignal, mask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &mask);
    const bool waitingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    const bool written = WriteAll(logFd, bytes, length);
    const int error = errno;
    if (!written && error == EPIPE && !waitingBefore) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = error;
    return written;
}

// `line` as the log writes it: the prefix, the text (cut, ending "...", when
// too long) and the newline; its length.
std::size_t FormatLine(char (&line)[kLineBytes], kweLOG_LEVEL level, const char *format, va_list args) {
    // Room for the newline is kept at the end whatever the text's length.
    const std::size_t room = sizeof line - 1;
    std::size_t length = std::size_t(std::snprintf(line, room, "libORB_egl: %s: ", kLevelNames[level]));
    const int text = std::vsnprintf(line + length, room - length, format, args);
    if (text > 0 && std::size_t(text) >= room - length) {
        length = room - 1;  // what vsnprintf kept, without its terminator
        std::memcpy(line + length - 3, "...", 3);
    } else if (text > 0) {
        length += std::size_t(text);
    }
    line[length++] = '\n';
    return length;
}

// An error line on standard error, whichever file the log writes to.
__attribute__((format(printf, 1, 2))) void ErrorOnStandardError(const char *format, ...) {
    char line[kLineBytes];
    va_list args;
    va_start(args, format);
    const std::size_t length = FormatLine(line, kwvLOG_ERROR, format, args);
    va_end(args);
    WriteAll(STDERR_FILENO, line, length);
}

// Only the first line the file loses is said, at error, which every level
// but none (where no file is opened) says.  Standard error itself has
// nobody else to tell.
void WriteLog(const char *bytes, std::size_t length) {
    const bool written = logIsFifo ? WriteAllToFifo(bytes, length) : WriteAll(logFd, bytes, length);
    if (written || logFd == STDERR_FILENO || writeFailureSaid.exchange(true)) return;
    ErrorOnStandardError("cannot write ORB_EGL_LOG_FILE=%s (%s): the lines it does not take are lost", logFileName,
                         std::strerror(errno));
}

void Hold(const char *line, std::size_t length) {
    if (held.length + length > sizeof held.bytes) {
        ++held.dropped;
        return;
    }
    std::memcpy(held.bytes + held.length, line, length);
    held.length += length;
}

bool LevelNamed(const char *name, kweLOG_LEVEL *level) {
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
        if (strcasecmp(name, kLevelNames[i]) == 0) {
            *level = kweLOG_LEVEL(i);
            return true;
        }
    return false;
}

// Opened without waiting: a FIFO nobody reads fails at once (ENXIO) instead
// of holding the program before main, and a terminal's open does not wait
// for its line.  Its writes wait again, as standard error's do: lines made
// under drmMutex are held anyway, and a slow reader should not lose the
// others.  A terminal never becomes the program's controlling one.
int OpenLogFile(const char *file) {
    // Appended to, so that several processes can share one file; one it
    // makes is its owner's alone.
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || fstat(fd, &st) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    logIsFifo = S_ISFIFO(st.st_mode);
    std::snprintf(logFileName, sizeof logFileName, "%s", file);
    return fd;
}

// Why `file` could not be opened: ENXIO names no device for a FIFO.
const char *OpenFailure(const char *file, int error) {
    struct stat st {};
    if (error == ENXIO && stat(file, &st) == 0 && S_ISFIFO(st.st_mode))
        return "no process has the FIFO open for reading";
    return std::strerror(error);
}

__attribute__((constructor)) void ConfigureLog() {
    const int savedErrno = errno;
    // As other system libraries read such variables: a set-user-id or
    // set-group-id program does not let its caller choose what it writes.
    const char *chosen = secure_getenv("ORB_EGL_LOG");
    const bool unknown = chosen && *chosen && !LevelNamed(chosen, &logLevel);
    const char *file = secure_getenv("ORB_EGL_LOG_FILE");
    if (logLevel != kwvLOG_NONE && file && *file) {
        const int fd = OpenLogFile(file);
        if (fd >= 0)
            logFd = fd;
        else
            KW_LOG(kwvLOG_ERROR, "cannot open ORB_EGL_LOG_FILE=%s (%s): the log goes to standard error", file,
                   OpenFailure(file, errno));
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
    va_list args;
    va_start(args, format);
    const std::size_t length = FormatLine(line, level, format, args);
    va_end(args);
    if (HoldsDrmMutex())
        Hold(line, length);
    else
        WriteLog(line, length);
    errno = savedErrno;
}

void LogHoldLines() { drmMutexHolder.store(pthread_self(), std::memory_order_relaxed); }

namespace {

// The held lines leave once the mutex is given back: copied out while it
// still guards them.
__attribute__((noinline)) void UnlockWritingHeldLines(pthread_mutex_t *mutex) {
    char lines[kHeldBytes];
    const std::size_t length = held.length;
    const unsigned dropped = held.dropped;
    std::memcpy(lines, held.bytes, length);
    held.length = 0, held.dropped = 0;
    pthread_mutex_unlock(mutex);
    const int savedErrno = errno;
    WriteLog(lines, length);
    errno = savedErrno;
    if (dropped)
        KW_LOG(kwvLOG_WARNING, "%u log lines made while the display's lock was held did not fit and were dropped",
               dropped);
}

}  // namespace

void LogReleaseHeldLines(pthread_mutex_t *mutex) {
    drmMutexHolder.store(pthread_t{}, std::memory_order_relaxed);
    if (held.length == 0 && held.dropped == 0) {
        pthread_mutex_unlock(mutex);
        return;
    }
    UnlockWritingHeldLines(mutex);
}

/*
 * Remembers the first of the chosen signals to arrive, in one atomic that a handler or a waiting
 * thread writes and the queries read. Nothing here sets it back to 0, so later signals change
 * neither the answer nor the exit status.
 */
#include "interruption.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace cli {
namespace {

std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction previous[NSIG];

// Async-signal-safe: one atomic exchange and the previous handler.
void Note(int sig, siginfo_t *info, void *context) {
    // The interrupted code may be about to read errno, which the previous handler could change.
    const int savedErrno = errno;
    int none = 0;
    // The exchange succeeds only while noted is 0, so SIGINT followed by SIGQUIT stays SIGINT.
    noted.compare_exchange_strong(none, sig);
    const struct sigaction &before = previous[sig];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction) before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    }
    errno = savedErrno;
}

}  // namespace

void NoteSignals(std::initializer_list<int> signals) {
    for (int sig : signals) {
        if (sig <= 0 || sig >= NSIG) continue;
        // The previous handler is kept before this one takes over, so that
        // a signal in between meets one or the other, whole.
        struct sigaction before {};
        // A signal already handled by Note is skipped: kept as its own previous handler, Note
        // would call itself without end.
        if (sigaction(sig, nullptr, &before) != 0 || ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction == Note))
            continue;
        previous[sig] = before;
        struct sigaction action {};
        action.sa_sigaction = Note;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void NoteSignalsOnTheirOwnThread(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    // Blocked before the thread starts, which inherits the mask; sigwait needs its signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (int sig = 0;;)
            if (sigwait(&set, &sig) == 0) {
                int none = 0;
                noted.compare_exchange_strong(none, sig);
            }
    }).detach();
}

int NotedSignal() { return noted.load(); }
bool Interrupted() { return NotedSignal() != 0; }
int InterruptedStatus() { return 128 + NotedSignal(); }

}  // namespace cli

// A display number taken as X servers take one, so that neither another
// X server nor its clients mistake it for free: the lock file
// /tmp/.X<n>-lock holding this process's pid as X servers write it, the
// socket /tmp/.X11-unix/X<n>, the abstract socket of that name, and TCP
// port 6000 + n on the loopback.  A number any of which is taken is passed
// over; a lock of a process that has ended is taken over.
//
// The files go with the claim.  Should the process be killed, a guard
// process it forks removes them once it has ended: only the files of a
// process killed in the moment between taking them and starting the guard
// stay, as an X server's stay after SIGKILL, and the next claim of that
// number takes them over.
#pragma once

#include <sys/types.h>

#include <string>

namespace emux {

class DisplayClaim {
public:
    // The first free number of `count` from `first` on; throws
    // std::runtime_error when none is free.
    DisplayClaim(int first, int count);
    ~DisplayClaim();
    DisplayClaim(const DisplayClaim &) = delete;
    DisplayClaim &operator=(const DisplayClaim &) = delete;

    int Number() const { return number_; }
    // Listening, non-blocking: the abstract socket, the socket file, TCP.
    int AbstractListener() const { return abstract_; }
    int FileListener() const { return file_; }
    int TcpListener() const { return tcp_; }

    static std::string LockPath(int number);
    static std::string SocketPath(int number);

private:
    bool Take(int number);
    void Release();
    void StartGuard();

    int number_ = -1, abstract_ = -1, file_ = -1, tcp_ = -1;
    pid_t guard_ = -1;
    int lifeline_ = -1;  // the guard reads its end: a byte when the files are gone, else the end of this process
};

}  // namespace emux

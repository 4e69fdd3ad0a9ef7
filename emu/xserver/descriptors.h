// Descriptors passed over a Unix socket beside the X protocol's bytes
// (MIT-SHM 1.2's segments), held between one side of a connection and the
// other.  A receiver takes the descriptors it has read before any request
// or reply that uses them, so they travel with the first bytes sent on
// after they came: never after the bytes that carried them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>

namespace emux {

class Descriptors {
public:
    // More than this many waiting on one side, or a message cut short,
    // closes the connection: a peer that sends descriptors without the
    // requests that take them would otherwise fill this process's table.
    static constexpr std::size_t kMaxWaiting = 32;
    // Room for the control data of one message of kMaxWaiting descriptors.
    static constexpr std::size_t kControlBytes = CMSG_SPACE(kMaxWaiting * sizeof(int));

    Descriptors() = default;
    ~Descriptors();  // closes those not sent on
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;

    bool empty() const { return fds_.empty(); }
    std::size_t size() const { return fds_.size(); }
    // Takes the descriptors of a message received with recvmsg; false when
    // some were lost (the message was cut short) or too many now wait.
    bool Take(msghdr &received);
    // Sends up to `n` bytes, with every waiting descriptor on the first of
    // them, and closes this process's copies of those sent; as send(2).
    ssize_t Send(int socket, const void *data, std::size_t n);

private:
    std::deque<int> fds_;
};

}  // namespace emux

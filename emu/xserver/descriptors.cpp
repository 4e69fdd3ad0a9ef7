/*
 * Collects descriptors from incoming control messages into one queue, which the next successful
 * send empties and the destructor closes if nothing does.
 */
#include "descriptors.h"

#include <unistd.h>

#include <cstring>
#include <vector>

namespace emux {

Descriptors::~Descriptors() {
    for (int fd : fds_) close(fd);
}

bool Descriptors::Take(msghdr &received) {
    for (cmsghdr *h = CMSG_FIRSTHDR(&received); h; h = CMSG_NXTHDR(&received, h)) {
        // The length check keeps the subtraction below from wrapping around.
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS || h->cmsg_len < CMSG_LEN(0)) continue;
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            fds_.push_back(fd);
        }
    }
    // Even on false, the descriptors that did arrive stay queued, so the destructor closes them.
    return !(received.msg_flags & MSG_CTRUNC) && fds_.size() <= kMaxWaiting;
}

ssize_t Descriptors::Send(int socket, const void *data, std::size_t n) {
    if (fds_.empty()) return send(socket, data, n, MSG_NOSIGNAL);
    // Holds at most kMaxWaiting descriptors, so Send must not follow a Take that returned false.
    alignas(cmsghdr) char control[kControlBytes] = {};
    const std::vector<int> sent(fds_.begin(), fds_.end());
    iovec iov{const_cast<void *>(data), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sent.size() * sizeof(int));
    cmsghdr *h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE counts: three descriptors give 28
    // against 32 on 64-bit Linux.
    h->cmsg_len = CMSG_LEN(sent.size() * sizeof(int));
    std::memcpy(CMSG_DATA(h), sent.data(), sent.size() * sizeof(int));
    const ssize_t written = sendmsg(socket, &msg, MSG_NOSIGNAL);
    // A partial write has already carried them all; after an error such as EAGAIN they stay queued
    // for the next call.
    if (written > 0) {
        for (int fd : sent) close(fd);
        fds_.clear();
    }
    return written;
}

}  // namespace emux

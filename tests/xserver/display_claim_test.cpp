// The emulated X server takes its display number as X servers take one:
// neither another X server nor a second emulated one can take it, its
// clients reach it by the socket file too, and the files go with it; what
// an ended process left is taken over.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "display_claim.h"
#include "launch.h"
#include "process_tree.h"
#include "xserver_fixture.h"

namespace {

using emux::DisplayClaim;

std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

std::string FileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A pid no process has: a child's, once it has ended and been reaped.
pid_t EndedPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// An X client's connection through the socket file alone.
bool ConnectsByTheSocketFile(int display) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", DisplayClaim::SocketPath(display).c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    xcb_connection_t *c = xcb_connect_to_fd(fd, nullptr);  // closes fd with c
    const bool ok = xcb_connection_has_error(c) == 0 && xcb_get_setup(c)->roots_len > 0;
    xcb_disconnect(c);
    return ok;
}

class DisplayClaimTest : public XServerTest {};

TEST_F(DisplayClaimTest, TheNumberIsLockedAndServedOnTheSocketFileSoNoOtherServerTakesIt) {
    const int display = std::atoi(server->DisplayName().c_str() + 1);
    EXPECT_EQ(FileText(DisplayClaim::LockPath(display)), LockText(getpid()))
        << "the lock holds the pid as X servers write it";
    EXPECT_TRUE(ConnectsByTheSocketFile(display));

    {
        DisplayClaim second(display, 5);
        EXPECT_NE(second.Number(), display) << "a second emulated server takes another number";
    }

    Child xvfb;
    const std::string xvfbPath = emux::FindOnPath("Xvfb").value_or("Xvfb");
    Spawn(xvfb, {xvfbPath, ":" + std::to_string(display), "-nolisten", "tcp"}, {}, false, "", true);
    ASSERT_GT(xvfb.pid, 0);
    const bool refused = Ends(xvfb.pid);
    if (!refused) kill(xvfb.pid, SIGTERM);  // it took the number: on SIGTERM it removes its files
    if (refused || Ends(xvfb.pid)) xvfb.pid = -1;  // reaped
    EXPECT_TRUE(refused) << "a plain Xvfb refuses the number";
    EXPECT_NE(xvfb.ReadAll().find("already active"), std::string::npos);
    EXPECT_TRUE(ConnectsByTheSocketFile(display)) << "and leaves the server's socket alone";
}

TEST(DisplayClaim, WhatAnEndedProcessLeftIsTakenOverAndWhatALiveOneHoldsPassedOver) {
    int number;
    {
        DisplayClaim probe(900, 50);
        number = probe.Number();
    }
    const std::string lock = DisplayClaim::LockPath(number), draft = "/tmp/.tX" + std::to_string(number) + "-lock";
    ASSERT_FALSE(Exists(lock)) << "the lock goes with the claim";
    ASSERT_FALSE(Exists(DisplayClaim::SocketPath(number))) << "the socket file too";
    struct Case {
        const char *left;
        pid_t lockOf;      // 0: no lock
        int draftSeconds;  // the age of a draft of the lock; -1: none
        bool takenOver;
    } cases[] = {
        {"a lock of an ended process", EndedPid(), -1, true},
        {"a lock of a live process (init)", 1, -1, false},
        {"a draft of a server killed as it wrote the lock", 0, 60, true},
        {"a draft being written now", 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        if (c.lockOf) std::ofstream(lock) << LockText(c.lockOf);
        if (c.draftSeconds >= 0) {
            std::ofstream(draft) << LockText(EndedPid());
            const timespec age[2] = {{time(nullptr) - c.draftSeconds, 0}, {time(nullptr) - c.draftSeconds, 0}};
            utimensat(AT_FDCWD, draft.c_str(), age, AT_SYMLINK_NOFOLLOW);
        }
        {
            DisplayClaim claim(number, 5);
            EXPECT_EQ(claim.Number() == number, c.takenOver);
            if (c.lockOf) {
                EXPECT_EQ(FileText(lock), LockText(c.takenOver ? getpid() : c.lockOf)) << "another's lock stays";
            }
        }
        EXPECT_EQ(Exists(lock), c.lockOf && !c.takenOver);
        EXPECT_EQ(Exists(draft), !c.takenOver && c.draftSeconds >= 0);
        unlink(lock.c_str());
        unlink(draft.c_str());
    }
}

}  // namespace

// A clean emulated DRM device (and software HAL) for each test, configured
// with one bus id, and small helpers for waiting on other threads and
// processes without sleeping for fixed times.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xf86drm.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "emu_drm.h"
#include "orb_emu.h"

class DrmTest : public ::testing::Test {
protected:
    static constexpr const char *kBusId = "PCI:0:2:0";
    static constexpr std::uint32_t kSharedAreaHandle = 0x5a000000u;
    static constexpr std::uint32_t kFramebufferHandle = 0x38000000u;

    void SetUp() override {
        emudrm::Reset();
        orbemu::Reset();
        emudrm::SetBusId(kBusId);
    }
    void TearDown() override {
        emudrm::Reset();
        orbemu::Reset();
    }

    static int Open() {
        int fd = drmOpen(nullptr, kBusId);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // An open descriptor the X server has authenticated.
    static int OpenAuthenticated() {
        int fd = Open();
        drm_magic_t magic = 0;
        EXPECT_EQ(drmGetMagic(fd, &magic), 0);
        EXPECT_TRUE(emudrm::Authenticate(magic));
        return fd;
    }
};

// Polls `done` until it holds, for at most `limit`.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A forked child, killed if it has not exited by the end of the test.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ExitsWith(int code) {
        int status = 0;
        bool exited = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!exited) return false;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == code;
    }

private:
    pid_t pid_;
};

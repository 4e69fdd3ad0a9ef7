// Xvfb ends with the program that started it, however that program ends,
// and leaves nothing in /tmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "process_tree.h"

namespace {

namespace fs = std::filesystem;

// The identity of a file, to tell it from a later one of the same name.
std::optional<ino_t> Inode(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// The holder is killed once its server runs, and while Xvfb is starting.
TEST(XvfbLifetime, AKilledProcessLeavesNoXvfbAndNothingInTmp) {
    OrphansComeHere orphans;
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "killed once the server runs" : "killed while Xvfb starts");
        Child holder;
        Spawn(holder, {ORB_XSERVER_HOLDER}, {}, false, ORB_TEST_EMULATOR);
        ASSERT_GT(holder.pid, 0);
        std::string said = started ? ReadUntilLine(holder.out, "xvfb :") : "";
        pid_t xvfb = DescendantNamed(holder.pid, "Xvfb");
        ASSERT_GT(xvfb, 0);
        const pid_t xvfbParent = Stat(xvfb) ? Stat(xvfb)->parent : -1;
        const std::string folder = ScreenFolderOf(xvfb);
        ASSERT_FALSE(folder.empty());
        // Another Xvfb may take the display number once this one has ended.
        std::size_t at = said.rfind("xvfb :");
        const std::string socket =
            at == std::string::npos ? "" : "/tmp/.X11-unix/X" + std::to_string(std::atoi(said.c_str() + at + 6));
        const auto socketInode = Inode(socket);
        if (started) {
            EXPECT_FALSE(fs::exists(folder)) << "the screen folder goes once Xvfb has started";
            EXPECT_TRUE(socketInode) << said;
        }

        const pid_t holderPid = holder.pid;
        kill(holder.pid, SIGKILL);
        holder.Wait();
        bool ended = Ends(xvfb);
        if (!ended) {
            kill(xvfb, SIGKILL);
            Ends(xvfb);
        }
        if (xvfbParent > 0 && xvfbParent != holderPid) Ends(xvfbParent);  // the holder's helper
        EXPECT_TRUE(ended) << "Xvfb ends with the process that started it";
        EXPECT_FALSE(fs::exists(folder));
        if (started) {
            EXPECT_NE(Inode(socket), socketInode) << "Xvfb removed its socket";
        }
    }
}

}  // namespace

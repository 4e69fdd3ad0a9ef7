// The soak keeps to the time it is given: each of its phases ends by its
// share, the processes' start and teardown included, also under the cross
// build's emulator, where a client takes far longer to start.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "command_output.h"

namespace {

// A sequence far longer than the soak's time is cut at the half's end.
TEST(SoakBudget, AShortSoakEndsWithinItsSecondsAndAMargin) {
    constexpr double kBound = 20;  // for a 2 s soak: its X servers' start and end, and a loaded machine
    Child soak;
    Spawn(soak, {ORB_SOAK, "--seconds", "2", "--steps", "1000000"}, {}, true, ORB_TEST_EMULATOR);
    ASSERT_GT(soak.pid, 0);
    const Ending e = ReadToTheEnd(soak, kBound);
    EXPECT_TRUE(ExitedWith(e, 0)) << "ended: " << e.ended << ", after " << e.seconds << " s\n" << e.output;
    EXPECT_NE(e.output.find("processes (composited windows): "), std::string::npos) << e.output;
    EXPECT_NE(e.output.find(" passed, 0 failed\n"), std::string::npos) << e.output;
}

}  // namespace

// A few fixed seeds of the random call sequences, in every configuration
// of the suite; ./run soak runs them for as long as asked.  ORB_TEST_LOAD=N
// runs them with N busy threads beside them, as on a loaded machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "busy_load.h"
#include "sequence_model.h"

namespace {

struct Run {
    std::uint64_t seed;
    int steps;
};
void PrintTo(const Run &r, std::ostream *os) { *os << "seed " << r.seed << ", " << r.steps << " calls"; }

class SequenceTest : public ::testing::TestWithParam<Run> {
protected:
    static void SetUpTestSuite() {
        emux::Config config;
        config.screens = {emux::ScreenConfig{320, 240, 24}};
        try {
            server = std::make_unique<emux::XServer>(config);
        } catch (const std::exception &e) {
            startFailure = e.what();  // every test fails with it, not skipped
        }
        if (const char *load = std::getenv("ORB_TEST_LOAD"); load && std::atoi(load) > 0) busy.emplace(std::atoi(load));
    }
    static void TearDownTestSuite() {
        busy.reset();
        server.reset();
    }
    void SetUp() override { ASSERT_TRUE(server) << "the emulated platform did not start: " << startFailure; }
    static inline std::unique_ptr<emux::XServer> server;
    static inline std::string startFailure;
    static inline std::optional<BusyLoad> busy;
};

TEST_P(SequenceTest, RandomCallsKeepEveryInvariant) {
    reliability::SequenceOptions options;
    options.seed = GetParam().seed;
    options.composited = options.seed % 2 == 0;
    options.steps = GetParam().steps;
    server->Reset();
    const reliability::SequenceResult r = reliability::RunSequence(*server, options);
    EXPECT_TRUE(r.ok) << r.failure << "\nreplay: ./run soak --seed " << options.seed;
    EXPECT_GT(r.framesChecked, 0) << "no frame of the run was checked on the screen";
}

// A few seeds, and those that found a fault, kept as they found it (even
// seeds composited windows, odd ones legacy windows).
INSTANTIATE_TEST_SUITE_P(Seeds, SequenceTest,
                         ::testing::Values(Run{2, 300}, Run{3, 300}, Run{4, 300}, Run{5, 300},
                                           // found with the calls of their time, which the
                                           // sequences have since widened: a full-screen
                                           // frame of a composited window resolved onto the
                                           // screen but never submitted to the GPU; a new
                                           // pixmap answered by the mapping of a closed
                                           // connection's pixmap with the same id; under load,
                                           // a window changed while a pending generic swap held
                                           // the lock, whose stamps the next lock missed
                                           Run{10, 200}, Run{3387898613, 400}, Run{2708069111, 450},
                                           Run{4286049593, 300},
                                           // a full-screen window destroyed (318) or unmapped
                                           // (2407) by another client, whose frames still went
                                           // over the whole screen
                                           Run{318, 60}, Run{2407, 60},
                                           // a frame larger than the screen refused by the
                                           // on-screen render target, the window's size never
                                           // handed back
                                           Run{801, 60}, Run{478, 80},
                                           // a 16-bit frame resolved by the direct mode into
                                           // the window's 32-bit memory as it was, and OK
                                           Run{58, 60},
                                           // a generic swap's frame larger than its back
                                           // buffer: the resolve refused, the X server copied
                                           // what the back buffer held before
                                           Run{2223, 60}, Run{500, 60}));

}  // namespace

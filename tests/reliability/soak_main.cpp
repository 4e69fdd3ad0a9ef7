// orb_soak: the random call sequences, then the multi-process soak, for as
// long as asked.
//   orb_soak [--seconds N] [--steps K]   half of N for sequences, one seed
//                                        after another, K calls each; half
//                                        for client processes, legacy
//                                        windows then composited ones
//   orb_soak --seed S [--steps K] [-v]   that sequence alone (a failure replays)
//   --load N                             N busy threads beside them all
// Even seeds run composited windows, odd ones legacy windows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "busy_load.h"
#include "process_soak.h"
#include "sequence_model.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: orb_soak [--seconds N] [--steps K] [--load N] | --seed S [--steps K] [--load N] [-v]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 60;
    int steps = 500, load = 0;
    bool oneSeed = false, verbose = false;
    std::uint64_t seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue)
            seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--steps" && hasValue)
            steps = std::atoi(argv[++i]);
        else if (a == "--load" && hasValue)
            load = std::atoi(argv[++i]);
        else if (a == "--seed" && hasValue)
            seed = std::strtoull(argv[++i], nullptr, 10), oneSeed = true;
        else if (a == "-v" || a == "--verbose")
            verbose = true;
        else
            return Usage();
    }
    if (steps <= 0 || seconds < 0 || load < 0) return Usage();
    std::optional<BusyLoad> busy;
    if (load > 0) busy.emplace(load);

    emux::Config config;
    config.screens = {emux::ScreenConfig{320, 240, 24}};
    emux::XServer server(config);
    reliability::SequenceResult total;
    int runs = 0, failed = 0;
    const auto start = std::chrono::steady_clock::now();
    do {
        reliability::SequenceOptions options;
        options.seed = seed;
        options.composited = seed % 2 == 0;
        options.steps = steps;
        options.verbose = verbose;
        server.Reset();
        const reliability::SequenceResult r = reliability::RunSequence(server, options);
        ++runs;
        total.steps += r.steps, total.swaps += r.swaps, total.genericSwaps += r.genericSwaps;
        total.framesChecked += r.framesChecked, total.displayCycles += r.displayCycles;
        total.pixmapMaps += r.pixmapMaps;
        if (!r.ok) {
            ++failed;
            std::printf("FAILED %s\n  replay: ./run soak --seed %llu -v\n", r.failure.c_str(),
                        static_cast<unsigned long long>(seed));
        }
        ++seed;
    } while (!oneSeed &&
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds / 2);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sequences: %d seeds, %d calls in %.1f s: %d swaps (%d frames checked on the screen), %d generic "
                "swaps, %d display cycles, %d pixmap mappings\n",
                runs, total.steps, elapsed, total.swaps, total.framesChecked, total.genericSwaps, total.displayCycles,
                total.pixmapMaps);
    if (!oneSeed) {
        for (bool composited : {false, true}) {
            emux::Config large;
            large.screens = {emux::ScreenConfig{800, 600, 24}};
            emux::XServer processes(large);
            processes.SetComposited(composited);
            reliability::ProcessSoakOptions options;
            options.seconds = seconds / 4;
            options.seed = seed;
            options.client = ORB_SOAK_CLIENT;
            options.emulator = ORB_TEST_EMULATOR;
            const auto begun = std::chrono::steady_clock::now();
            const reliability::ProcessSoakResult r = reliability::RunProcessSoak(processes, options);
            ++runs;
            std::printf("processes (%s windows): %.1f s, %llu frames, %d checkpoints (%d frames checked on the "
                        "screen), %d window changes, %d kills (%d while a client held the lock)\n%s",
                        composited ? "composited" : "legacy",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(),
                        static_cast<unsigned long long>(r.frames), r.checkpoints, r.framesChecked, r.changes, r.kills,
                        r.killedHolding, r.figures.c_str());
            if (!r.ok) {
                ++failed;
                std::printf("FAILED processes (%s windows, seed %llu): %s\n", composited ? "composited" : "legacy",
                            static_cast<unsigned long long>(seed), r.failure.c_str());
            }
        }
    }
    std::printf("%d passed, %d failed\n", runs - failed, failed);
    return failed ? 1 : 0;
}

// orb_soak: the random call sequences, then the multi-process soak, for as
// long as asked.  `orb_soak --help` says how to call it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "busy_load.h"
#include "command_line.h"
#include "interruption.h"
#include "process_soak.h"
#include "sequence_model.h"

namespace {

constexpr const char *kHelp =
    "usage: orb_soak [--seconds N] [--steps K] [--load N]   (or: ./run soak ...)\n"
    "       orb_soak --seed S [--steps K] [--load N] [-v]\n"
    "\n"
    "Random call sequences against the backend, each checked call by call\n"
    "against a model, one seed after another for half of N seconds (default\n"
    "60), K calls each (default 500; the last is cut at the half's end);\n"
    "then, for a quarter each, client processes presenting at once while\n"
    "their windows change and they are killed and restarted, legacy windows\n"
    "then composited ones.  Even seeds run composited windows, odd ones\n"
    "legacy windows.  --seed S replays one sequence (a failure prints its\n"
    "seed); -v lists its calls.  A failure of the processes has no replay:\n"
    "their clients keep their own time.  --load N runs N busy threads beside\n"
    "them all, as on a loaded machine.\n"
    "\n"
    "Prints its figures and 'N passed, N failed'; exits 0 when all passed, 1\n"
    "when any failed, 2 for a bad option.  Ctrl-C stops it cleanly: it ends\n"
    "what it started, prints what it ran so far and exits 130.  When its\n"
    "output is not a terminal it says every 15 s how far it is.\n";

struct Options {
    unsigned seconds = 60;
    int steps = 500;
    unsigned load = 0;  // busy threads
    bool oneSeed = false, verbose = false, help = false;
    std::uint64_t seed = std::random_device{}();
};

Options Parse(int argc, char **argv) {
    Options o;
    cli::Arguments args(argc, argv);
    while (args.Next()) {
        if (args.Is("--seconds")) {
            o.seconds = args.Count();
        } else if (args.Is("--steps")) {
            o.steps = int(args.Count());
        } else if (args.Is("--load")) {
            o.load = args.Count(1000);
        } else if (args.Is("--seed")) {
            o.seed = args.Seed(), o.oneSeed = true;
        } else if (args.Is("-v") || args.Is("--verbose")) {
            args.Flag();
            o.verbose = true;
        } else if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            o.help = true;
        } else {
            args.Unknown();
        }
    }
    return o;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A line every 15 s when the output is not a terminal, so that a log shows
// the soak is alive and how far it is.
class Progress {
public:
    explicit Progress(unsigned seconds) : seconds_(seconds), quiet_(isatty(STDOUT_FILENO)) {}
    void Say(const std::string &sofar) {
        if (quiet_ || SecondsSince(last_) < 15) return;
        last_ = Clock::now();
        std::printf("soak: %.0f of %u s: %s\n", SecondsSince(start_), seconds_, sofar.c_str());
    }

private:
    const unsigned seconds_;
    const bool quiet_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = start_;
};

// `./run soak` as this soak was run, for the lines that say what to run.
std::string RunCommand(const Options &o) {
    std::string command = std::string("./run soak") + (*ORB_TEST_EMULATOR ? " --armhf" : "");
    if (o.steps != Options{}.steps) command += " --steps " + std::to_string(o.steps);
    return command;
}

// A sequence is fixed by its seed and its count of calls: one cut short by
// the time replays with the count it ran.
std::string SequenceReplay(Options o, std::uint64_t seed, const reliability::SequenceResult &r) {
    if (r.cutByTime && r.steps > 0) o.steps = r.steps;
    return "  replay: " + RunCommand(o) + " --seed " + std::to_string(seed) + " -v\n";
}

// The process phase draws its changes, kills and colours from its seed,
// but its clients present on their own clock: no seed fixes which frame a
// kill or a change lands on, so none replays a failure.
std::string ProcessRunAgain(const Options &o) {
    return "  no replay: the clients present on their own clock, so its seed does not fix what each kill and "
           "change meets;\n  run it again, longer to meet it more often: " +
           RunCommand(o) + " --seconds " + std::to_string(o.seconds) +
           (o.load ? " --load " + std::to_string(o.load) : std::string()) + "\n";
}

int Soak(const Options &o) {
    emux::Config config;
    config.screens = {emux::ScreenConfig{320, 240, 24}};
    emux::XServer server(config);
    reliability::SequenceResult total;
    int runs = 0, failed = 0;
    std::uint64_t seed = o.seed;
    Progress progress(o.seconds);
    const auto start = Clock::now();
    do {
        reliability::SequenceOptions options;
        options.seed = seed;
        options.composited = seed % 2 == 0;
        options.steps = o.steps;
        // A timed soak cuts its last sequence at the half's end.
        if (!o.oneSeed) options.seconds = std::max(0.01, o.seconds / 2.0 - SecondsSince(start));
        options.verbose = o.verbose;
        server.Reset();
        const reliability::SequenceResult r = reliability::RunSequence(server, options);
        ++runs;
        total.steps += r.steps, total.swaps += r.swaps, total.genericSwaps += r.genericSwaps;
        total.framesChecked += r.framesChecked, total.displayCycles += r.displayCycles;
        total.pixmapMaps += r.pixmapMaps;
        if (!r.ok) {
            ++failed;
            std::printf("FAILED %s\n%s", r.failure.c_str(), SequenceReplay(o, seed, r).c_str());
        }
        ++seed;
        progress.Say("sequences: " + std::to_string(runs) + " seeds, " + std::to_string(failed) + " failed");
    } while (!o.oneSeed && !cli::Interrupted() && SecondsSince(start) < o.seconds / 2.0);
    std::printf("sequences: %d seeds, %d calls in %.1f s: %d swaps (%d frames checked on the screen), %d generic "
                "swaps, %d display cycles, %d pixmap mappings\n",
                runs, total.steps, SecondsSince(start), total.swaps, total.framesChecked, total.genericSwaps,
                total.displayCycles, total.pixmapMaps);
    double phaseEnd = o.seconds / 2.0;
    for (bool composited : {false, true}) {
        if (o.oneSeed || cli::Interrupted()) break;
        const char *windows = composited ? "composited" : "legacy";
        emux::Config large;
        large.screens = {emux::ScreenConfig{800, 600, 24}};
        emux::XServer processes(large);
        processes.SetComposited(composited);
        reliability::ProcessSoakOptions options;
        // Each phase ends by its quarter's end, however long the last took.
        phaseEnd += o.seconds / 4.0;
        options.seconds = std::max(0.0, phaseEnd - SecondsSince(start));
        options.seed = seed;
        options.client = ORB_SOAK_CLIENT;
        options.emulator = ORB_TEST_EMULATOR;
        options.goOn = [&](const reliability::ProcessSoakResult &r) {
            progress.Say(std::string("processes (") + windows + " windows): " + std::to_string(r.checkpoints) +
                         " checkpoints, " + std::to_string(r.kills) + " kills");
            return !cli::Interrupted();
        };
        const auto begun = Clock::now();
        const reliability::ProcessSoakResult r = reliability::RunProcessSoak(processes, options);
        ++runs;
        std::printf("processes (%s windows): %.1f s, %llu frames, %d checkpoints (%d frames checked on the "
                    "screen), %d window changes, %d kills (%d while a client held the lock)\n%s",
                    windows, SecondsSince(begun), static_cast<unsigned long long>(r.frames), r.checkpoints,
                    r.framesChecked, r.changes, r.kills, r.killedHolding, r.figures.c_str());
        if (!r.ok) {
            ++failed;
            std::printf("FAILED processes (%s windows): %s\n%s", windows, r.failure.c_str(),
                        ProcessRunAgain(o).c_str());
        }
    }
    std::printf("%d passed, %d failed\n", runs - failed, failed);
    if (cli::Interrupted()) {
        std::printf("stopped by %s after %.1f s: the rest was not run\n",
                    cli::NotedSignal() == SIGINT ? "Ctrl-C" : "SIGTERM", SecondsSince(start));
        return cli::InterruptedStatus();
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a log or a pipe sees each line as it comes
    Options options;
    try {
        options = Parse(argc, argv);
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "orb_soak: %s\n(orb_soak --help lists the options)\n", e.what());
        return cli::kUsageStatus;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Ctrl-C (or a SIGTERM) ends the seed or the clients' round under way,
    // with their checks, before the summary; the emulated X server's
    // threads never see it.
    cli::NoteSignalsOnTheirOwnThread({SIGINT, SIGTERM});
    std::optional<BusyLoad> busy;
    if (options.load) busy.emplace(int(options.load));
    return Soak(options);
}

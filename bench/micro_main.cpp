// main() of orb_bench, the micro-benchmarks `./run bench --micro` runs: the
// Google Benchmark options it takes are checked before any benchmark
// starts (Google Benchmark itself takes some bad values silently, or fails
// on them only once it runs), then handed on as --NAME=VALUE.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// Kept in step with Parse by hand: an option needs its line here and its branch there.
constexpr const char *kHelp =
    "usage: orb_bench [options]   (or: ./run bench --micro [options])\n"
    "\n"
    "The micro-benchmarks of the steady path: the hardware lock's fast path,\n"
    "the drawable lock, one frame of the legacy, composited-direct and generic\n"
    "swaps.  The Google Benchmark options it takes:\n"
    "\n"
    "  --benchmark_filter=REGEX                  the benchmarks to run\n"
    "  --benchmark_list_tests[=true|false]       list them instead\n"
    "  --benchmark_min_time=SECONDS              at least this long each (above 0)\n"
    "  --benchmark_min_warmup_time=SECONDS       warm up this long first (0 or more)\n"
    "  --benchmark_repetitions=N                 runs of each (1 to 1000000)\n"
    "  --benchmark_enable_random_interleaving[=true|false]\n"
    "  --benchmark_report_aggregates_only[=true|false]\n"
    "  --benchmark_display_aggregates_only[=true|false]\n"
    "  --benchmark_format=console|json|csv       the output's format\n"
    "  --benchmark_out=FILE                      also write the results to FILE\n"
    "  --benchmark_out_format=console|json|csv   in this format (default json)\n"
    "  --benchmark_color=auto|true|false\n"
    "  --benchmark_counters_tabular[=true|false]\n"
    "  --benchmark_time_unit=ns|us|ms|s\n"
    "\n"
    "Exits 2 for an option it does not take or a value that is not what the\n"
    "option takes.\n";

// The options, each as --NAME=VALUE for Google Benchmark.
std::vector<std::string> Parse(int argc, char **argv, bool &help) {
    std::vector<std::string> out;
    cli::Arguments args(argc, argv);
    // Joins name and value into a single word: a count of 5 for --benchmark_repetitions becomes
    // --benchmark_repetitions=5. It runs after the value has been read, so args.Name() must still
    // give that option then.
    auto add = [&](const std::string &value) { out.push_back(args.Name() + "=" + value); };
    auto truth = [](bool on) { return std::string(on ? "true" : "false"); };
    while (args.Next()) {
        if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            // Parsing goes on after --help, so a UsageError from a later argument is reported in
            // place of the help text.
            help = true;
        } else if (args.Is("--benchmark_filter")) {
            add(args.Text("a regular expression"));
        } else if (args.Is("--benchmark_out")) {
            add(args.Text("a file name"));
        } else if (args.Is("--benchmark_min_time")) {
            // The flag says whether 0 is accepted: not for the running time, but for the warm-up
            // below.
            add(std::to_string(args.Seconds(false)));
        } else if (args.Is("--benchmark_min_warmup_time")) {
            add(std::to_string(args.Seconds(true)));
        } else if (args.Is("--benchmark_repetitions")) {
            add(std::to_string(args.Count()));
        } else if (args.Is("--benchmark_list_tests") || args.Is("--benchmark_enable_random_interleaving") ||
                   args.Is("--benchmark_report_aggregates_only") || args.Is("--benchmark_display_aggregates_only") ||
                   args.Is("--benchmark_counters_tabular")) {
            // A switch is handed on with its value spelled out, in the same form as the other
            // options.
            add(truth(args.Switch()));
        } else if (args.Is("--benchmark_format") || args.Is("--benchmark_out_format")) {
            add(args.Choice({"console", "json", "csv"}));
        } else if (args.Is("--benchmark_color")) {
            add(args.Choice({"auto", "true", "false"}));
        } else if (args.Is("--benchmark_time_unit")) {
            add(args.Choice({"ns", "us", "ms", "s"}));
        } else {
            // Options that Google Benchmark knows but this chain does not name end here too, so a
            // new one needs a branch above before it can be used.
            args.Unknown();
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> options;
    bool help = false;
    try {
        // The whole command line is read before Google Benchmark sees any of it, so a UsageError
        // ends the program with no benchmark started.
        options = Parse(argc, argv, help);
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "orb_bench: %s\n(orb_bench --help lists the options)\n", e.what());
        return cli::kUsageStatus;
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::vector<char *> words = {argv[0]};
    // The pointers lead into the strings of options, which must stay alive and unchanged while
    // words is in use.
    for (auto &o : options) words.push_back(o.data());
    // Taken before the closing null is added, since argc does not count it: one option gives a
    // count of 2 and three entries in words.
    int count = int(words.size());
    words.push_back(nullptr);
    benchmark::Initialize(&count, words.data());
    // Initialize removes the words it understands and lowers count; a word left after the program
    // name was not recognised, and nothing is run.
    if (benchmark::ReportUnrecognizedArguments(count, words.data())) return cli::kUsageStatus;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

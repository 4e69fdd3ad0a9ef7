// orb_piglit (`./run piglit`): piglit's EGL tests, its GLES 1, 2 and 3
// tests and its GLSL ES shader tests, each in its window (`-auto`, never
// `-fbo`), through each route of `./run app` (every presented frame judged
// on the screen, a wrong one failing the test) and through Mesa's own X11
// EGL platform on a plain Xvfb, the baseline.  Each route runs its tests
// on a few X servers of its own (orb_info_launcher, as `./run app` runs a
// program), one test at a time on each, so that no window covers
// another's; the routes run side by side.  Prints a table per set and the
// tests whose outcome differs from the baseline's, and writes them with
// each test's outcome and output to the output folder.
//
//   orb_piglit [--route ROUTE]... [--set egl|gles|window|short|all] [--jobs N]
//              [--timeout SECONDS] [--out DIR] [--check]
//
// --check: exit status 1 when a test passes on the baseline and not
// through a route, unless the known differences name it for that route.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "command_line.h"
#include "interruption.h"
#include "report.h"
#include "routes.h"
#include "tests.h"

namespace {

using namespace piglit;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<const Route *> routes;  // the baseline first
    std::vector<std::string> sets;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned timeout = 60;
    std::string out = "out/piglit";
    bool check = false;
};

const char kUsage[] =
    "usage: orb_piglit [--route ROUTE]... [--set egl|gles|window|short|all] [--jobs N] [--timeout SECONDS]\n"
    "                  [--out DIR] [--check]\n";

Options Parse(int argc, char **argv) {
    Options o;
    std::string set = "all";
    std::string routes;  // what --route takes
    for (const Route &r : Routes())
        if (!r.baseline) routes += (routes.empty() ? "one of " : ", ") + r.name;
    cli::Arguments args(argc, argv);
    while (args.Next()) {
        if (args.Is("--route")) {
            const std::string name = args.Text(routes);
            const Route *r = FindRoute(name);
            if (!r || r->baseline) args.Refuse(routes, name);
            if (std::find(o.routes.begin(), o.routes.end(), r) == o.routes.end()) o.routes.push_back(r);
        } else if (args.Is("--set")) {
            set = args.Choice({"egl", "gles", "window", "short", "all"});
        } else if (args.Is("--jobs")) {
            o.jobs = args.Count(1000);
        } else if (args.Is("--timeout")) {
            o.timeout = args.Count(3600);
        } else if (args.Is("--out")) {
            o.out = args.Text("a folder");
        } else if (args.Is("--check")) {
            args.Flag();
            o.check = true;
        } else if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            std::cout << kUsage << "routes:\n";
            for (const Route &r : Routes())
                std::cout << "  " << r.name << ": " << r.how << (r.byDefault ? "" : " (only when chosen)") << "\n";
            std::exit(0);
        } else {
            args.Unknown();
        }
    }
    if (o.routes.empty())
        for (const Route &r : Routes())
            if (r.byDefault && !r.baseline) o.routes.push_back(&r);
    o.routes.insert(o.routes.begin(), &Baseline());
    o.sets = set == "all" ? std::vector<std::string>{"egl", "gles", "window"} : std::vector<std::string>{set};
    return o;
}

std::string FileName(const std::string &name) {
    std::string s = name;
    for (char &c : s)
        if (c == '/' || c == ' ') c = '_';
    return s;
}

// One X server of a route and the shard program on it.
struct Shard {
    std::unique_ptr<bench::ChildProcess> process;
    std::size_t route;
};

class SetRun {
public:
    SetRun(const Options &o, const std::vector<Test> &tests, const std::filesystem::path &logs)
        : options_(o), tests_(tests), logs_(logs), next_(o.routes.size()), runs_(o.routes.size()) {
        for (std::size_t r = 0; r < o.routes.size(); ++r) {
            runs_[r].route = o.routes[r];
            runs_[r].outcomes.resize(tests.size());
            std::filesystem::create_directories(logs / o.routes[r]->name);
        }
    }

    std::vector<RouteRun> Run() {
        const std::size_t perRoute =
            std::clamp<std::size_t>(options_.jobs / options_.routes.size(), 1, std::max<std::size_t>(tests_.size(), 1));
        std::vector<Shard> shards;
        for (std::size_t r = 0; r < options_.routes.size(); ++r)
            for (std::size_t i = 0; i < perRoute; ++i) shards.push_back({Start(*options_.routes[r]), r});
        start_ = Clock::now();
        std::vector<pid_t> launchers;
        std::vector<std::thread> threads;
        for (Shard &s : shards) {
            launchers.push_back(s.process->Pid());
            threads.emplace_back([this, &s] { Serve(s); });
        }
        bool forwarded = false;
        while (done_ < shards.size()) {
            if (cli::Interrupted() && !forwarded) {
                forwarded = true;  // a kill of this process alone: the shards stop their tests too
                for (pid_t pid : launchers) kill(pid, SIGINT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (std::thread &t : threads) t.join();
        return runs_;
    }

private:
    std::unique_ptr<bench::ChildProcess> Start(const Route &route) {
        bench::ChildProcess::Options o;
        o.argv = {ORB_LAUNCHER};
        o.argv.insert(o.argv.end(), route.launcher.begin(), route.launcher.end());
        o.argv.insert(o.argv.end(), {"--", ORB_PIGLIT_SHARD, std::to_string(options_.timeout)});
        o.pipes = true;
        // Mesa renders on one thread in every test, the machine's cores
        // shared out between the tests instead.
        o.env = {{"PIGLIT_PLATFORM", "x11_egl"}, {"LP_NUM_THREADS", "1"}, {"MESA_SHADER_CACHE_DISABLE", "1"}};
        o.env.insert(o.env.end(), route.env.begin(), route.env.end());
        return std::make_unique<bench::ChildProcess>(o);
    }

    void Serve(Shard &s) {
        // A shard that has ended makes a write to it fail, not end this
        // process (blocked on this thread only: the programs started from
        // the main one keep the default).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        RouteRun &run = runs_[s.route];
        bool ready = false;
        while (auto line = s.process->ReadLine())
            if ((ready = *line == "ready")) break;
        while (ready && !cli::Interrupted()) {
            const std::size_t i = next_[s.route]++;
            if (i >= tests_.size()) break;
            std::string request = (logs_ / run.route->name / (FileName(tests_[i].name) + ".log")).string();
            for (const std::string &a : tests_[i].argv) request += "\t" + a;
            const Clock::time_point began = Clock::now();
            std::optional<std::string> answer;
            if (s.process->WriteLine(request))
                while ((answer = s.process->ReadLine()) && answer->rfind("done\t", 0) != 0) {
                }
            if (!answer) {
                if (!cli::Interrupted())
                    run.outcomes[i] = {"crash", 0, 0, 0, "the emulated platform ended during the test"};
                break;
            }
            run.outcomes[i] = Decode(answer->substr(5));
            run.outcomes[i].seconds = std::chrono::duration<double>(Clock::now() - began).count();
        }
        s.process->CloseInput();
        const int status = s.process->Wait();
        if (status != 0 && !cli::Interrupted())
            std::fprintf(stderr, "orb_piglit: a shard of route %s ended with status %d\n", run.route->name.c_str(),
                         status);
        std::lock_guard<std::mutex> lock(mutex_);
        run.seconds = std::max(run.seconds, std::chrono::duration<double>(Clock::now() - start_).count());
        ++done_;
    }

    const Options &options_;
    const std::vector<Test> &tests_;
    std::filesystem::path logs_;
    std::vector<std::atomic<std::size_t>> next_;
    std::vector<RouteRun> runs_;
    Clock::time_point start_;
    std::mutex mutex_;
    std::atomic<std::size_t> done_{0};
};

int Run(const Options &o) {
    cli::NoteSignals({SIGINT, SIGTERM, SIGHUP});
    const Known known = ReadKnown(ORB_PIGLIT_KNOWN);
    std::filesystem::create_directories(o.out);
    std::vector<std::string> regressions;
    for (const std::string &set : o.sets) {
        const std::vector<Test> tests = SetTests(set);
        const std::filesystem::path logs = std::filesystem::path(o.out) / "logs" / set;
        std::filesystem::remove_all(logs);
        std::cout << "== piglit " << set << ": " << tests.size() << " tests through " << o.routes.size()
                  << " routes, " << o.jobs << " at a time" << std::endl;
        const std::vector<RouteRun> runs = SetRun(o, tests, logs).Run();
        const Report r = MakeReport(set, tests, runs, known);
        const std::string text = r.table + (r.differences.empty() ? "no test differs from the baseline\n"
                                                                   : "differing from the baseline:\n" + r.differences);
        std::cout << text << std::flush;
        std::ofstream(std::filesystem::path(o.out) / (set + ".txt")) << text;
        std::ofstream(std::filesystem::path(o.out) / (set + ".tsv")) << r.tsv;
        regressions.insert(regressions.end(), r.regressions.begin(), r.regressions.end());
        if (cli::Interrupted()) break;
    }
    std::cout << "tables and each test's outcome in " << o.out << "/, each test's output in " << o.out << "/logs/\n";
    if (cli::Interrupted()) {
        std::cout << "stopped by Ctrl-C: the tests not run count as crashes above\n";
        return cli::InterruptedStatus();
    }
    if (o.check && !regressions.empty()) {
        std::cout << regressions.size() << " tests pass on the baseline and not through a route (why above):\n";
        for (const std::string &line : regressions) std::cout << "  " << line << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return Run(Parse(argc, argv));
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "orb_piglit: %s\n%s", e.what(), kUsage);
        return cli::kUsageStatus;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orb_piglit: %s\n", e.what());
        return 1;
    }
}

// A program a test starts: its standard input and output on pipes, run
// under the cross build's emulator when there is one, killed and reaped if
// the test ends first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char **environ;

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output

    // Waits for it to end; its wait status.
    int Wait() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
    // The next line it writes, without the newline; empty at its end.
    std::string ReadLine() {
        std::string line;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Everything it writes until its output closes.
    std::string ReadAll() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(out, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, std::size_t(n));
        }
        return text;
    }
    void WriteLine(const std::string &line) {
        const std::string text = line + "\n";
        if (write(in, text.data(), text.size()) < 0) {
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
};

// Runs `args` (under `emulator` when it is not empty) with `extraEnv` in
// this process's environment, in a process group of its own when
// `ownGroup` (as a shell runs a foreground job); its standard error goes to
// `out` too when `errorsToo`.
inline void Spawn(Child &c, std::vector<std::string> args, const std::vector<std::string> &extraEnv, bool ownGroup,
                  const std::string &emulator, bool errorsToo = false) {
    if (!emulator.empty()) args.insert(args.begin(), emulator);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An entry of `extraEnv` replaces the inherited one of its name: with
    // both in the list, a program's getenv finds the first, but qemu-arm
    // builds its guest's environment keeping the last.
    std::vector<std::string> env(extraEnv);
    auto named = [](const std::string &entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const std::string &extra : extraEnv) replaced |= named(extra) == named(entry);
        if (!replaced) env.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]), close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    if (errorsToo) posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawn(&c.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(toChild[0]);
    close(fromChild[1]);
    c.in = toChild[1];
    c.out = fromChild[0];
}

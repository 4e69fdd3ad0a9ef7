// What a program is started with, made before the fork: the child of a
// process with threads makes only system calls until it execs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace emux {

// `name` itself when it holds a slash, else the first executable of that
// name on PATH; nullopt when there is none.
std::optional<std::string> FindOnPath(const std::string &name);

// This process's environment with `extra` ("NAME=value") in place of the
// variables it names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &extra);

// `strings` as execve takes them: their characters, then a null.
std::vector<char *> ExecArray(std::vector<std::string> &strings);

}  // namespace emux

// The command line of the project's programs, read one option at a time.
// An option the program does not take, or a value that is not what its
// option takes, is refused with a UsageError whose message names the
// option and what it takes; the program then ends with kUsageStatus,
// before it has started anything.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

constexpr int kUsageStatus = 2;  // the exit status of a refused command line
constexpr unsigned kMaxCount = 1000000;

struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Size {
    unsigned width = 0, height = 0;
};

// Options are NAME (a flag), NAME VALUE or NAME=VALUE.
class Arguments {
public:
    Arguments(int argc, char **argv) : argc_(argc), argv_(argv) {}

    // Moves to the next option; false after the last.
    bool Next();
    // Whether the option is `name`.
    bool Is(std::string_view name) const { return name_ == name; }
    const std::string &Name() const { return name_; }

    // The option's value, read as what it takes:
    void Flag() const;                            // none
    bool Switch();                                // none (true), or =true / =false
    std::string Text(std::string_view takes);     // any but an empty one
    unsigned Count(unsigned max = kMaxCount);     // a whole number from 1 to max
    std::uint64_t Seed();                         // a whole number, 0 included
    Size Dimensions(unsigned max);                // WIDTHxHEIGHT, each from 1 to max
    double Seconds(bool zeroToo);                 // a decimal number of seconds above 0 (or 0 too)
    std::string Choice(std::initializer_list<std::string_view> choices);  // one of them

    [[noreturn]] void Unknown() const;
    // "NAME takes TAKES, not 'VALUE'"
    [[noreturn]] void Refuse(std::string_view takes, std::string_view value) const;

private:
    std::string Value(std::string_view takes);

    int argc_;
    char **argv_;
    int at_ = 0;
    std::string name_;
    std::string given_;  // the option as given
    bool hasValue_ = false;
    std::string value_;
};

}  // namespace cli

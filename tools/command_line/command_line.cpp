/*
 * Walks argv one option at a time and turns each option's value into a checked type. Next splits
 * the current argument into name and value, and the readers that need a value take it through
 * Value, which may step on to the following argument; so a program calls Next, matches the name
 * and then reads the value once. Whatever does not fit leaves as a UsageError, so a reader that
 * returns has a value in range.
 */
#include "command_line.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace cli {
namespace {

std::string CountTakes(unsigned max) { return "a whole number from 1 to " + std::to_string(max); }

// The whole number `text` is, if it is all digits and at most `max`.
bool Whole(std::string_view text, std::uint64_t max, std::uint64_t &value) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    // from_chars reports a number too large for 64 bits in ec and stops at the first non-digit, so
    // 12a leaves end short of the text and is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

}  // namespace

bool Arguments::Next() {
    if (++at_ >= argc_) return false;
    given_ = argv_[at_];
    // Only the first = divides: --out=a=b has the value a=b. An argument without two leading
    // dashes is kept whole as the name.
    const auto eq = given_.find('=');
    hasValue_ = given_.starts_with("--") && eq != std::string::npos;
    name_ = hasValue_ ? given_.substr(0, eq) : given_;
    value_ = hasValue_ ? given_.substr(eq + 1) : std::string();
    return true;
}

std::string Arguments::Value(std::string_view takes) {
    if (hasValue_) return value_;
    if (at_ + 1 >= argc_) throw UsageError(name_ + " needs " + std::string(takes));
    // The following argument is taken whatever it looks like, and moving at_ keeps Next from
    // reading it as an option.
    return argv_[++at_];
}

void Arguments::Flag() const {
    if (hasValue_) throw UsageError(name_ + " takes no value, not '" + value_ + "'");
}

bool Arguments::Switch() {
    if (!hasValue_) return true;
    if (value_ == "true") return true;
    if (value_ == "false") return false;
    Refuse("true or false", value_);
}

std::string Arguments::Text(std::string_view takes) {
    std::string value = Value(takes);
    if (value.empty()) Refuse(takes, value);
    return value;
}

unsigned Arguments::Count(unsigned max) {
    const std::string takes = CountTakes(max);
    const std::string text = Value(takes);
    std::uint64_t value = 0;
    if (!Whole(text, max, value) || value == 0) Refuse(takes, text);
    return unsigned(value);
}

std::uint64_t Arguments::Seed() {
    const std::string takes = "a whole number from 0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    const std::string text = Value(takes);
    std::uint64_t value = 0;
    if (!Whole(text, std::numeric_limits<std::uint64_t>::max(), value)) Refuse(takes, text);
    return value;
}

Size Arguments::Dimensions(unsigned max) {
    const std::string takes = "WIDTHxHEIGHT, each a whole number from 1 to " + std::to_string(max);
    const std::string text = Value(takes);
    const auto x = text.find('x');
    std::uint64_t width = 0, height = 0;
    // 320x240 is cut at the first x; in 320x240x1 the second part is 240x1, which is not all
    // digits, so it is refused.
    if (x == std::string::npos || !Whole(std::string_view(text).substr(0, x), max, width) ||
        !Whole(std::string_view(text).substr(x + 1), max, height) || width == 0 || height == 0)
        Refuse(takes, text);
    return Size{unsigned(width), unsigned(height)};
}

double Arguments::Seconds(bool zeroToo) {
    const std::string takes = zeroToo ? "a number of seconds, 0 or more" : "a number of seconds above 0";
    const std::string text = Value(takes);
    double value = 0;
    // The fixed format reads no exponent, so 1e3 stops at the e and is refused; inf and nan do
    // parse, hence the isfinite test.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value > kMaxCount || (value == 0 && !zeroToo))
        Refuse(takes, text);
    return value;
}

std::string Arguments::Choice(std::initializer_list<std::string_view> choices) {
    std::string takes;
    // Three choices read as "a, b or c".
    for (std::size_t i = 0; i < choices.size(); ++i)
        takes += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices.begin()[i]);
    const std::string text = Value(takes);
    for (std::string_view c : choices)
        if (text == c) return text;
    Refuse(takes, text);
}

void Arguments::Unknown() const { throw UsageError("unknown option '" + given_ + "'"); }

void Arguments::Refuse(std::string_view takes, std::string_view value) const {
    throw UsageError(name_ + " takes " + std::string(takes) + ", not '" + std::string(value) + "'");
}

}  // namespace cli

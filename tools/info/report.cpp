/*
 * Prints to stdout with labels padded to 18 columns, flushing at the end of each line or failure
 * so the text is out even if a later call ends the program. Failed wraps the step's texts from the
 * steps table and turns the step into the exit status.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orbinfo {

void Line(const char *label, const char *format, ...) {
    std::printf("%-18s ", label);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

namespace {

// `text` after a label, its words wrapped at 100 columns under the first.
void Wrapped(const char *label, const std::string &text) {
    std::printf("%-18s", label);
    std::size_t column = 18;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - at;
        // A line's first word is placed whatever its length, so an overlong one overflows. At
        // column 95 a 5-letter word would reach 101 and wraps.
        if (column > 18 && column + 1 + length > 100) {
            std::printf("\n%-18s", "");
            column = 18;
        }
        std::printf(" %.*s", int(length), text.c_str() + at);
        column += 1 + length;
        at = end + 1;
    }
    std::putchar('\n');
}

}  // namespace

int Failed(Step step, const std::string &detail) {
    // `step` must have a row in the table, as the result is used unchecked.
    const StepInfo *info = InfoOf(step);
    Wrapped(info->name, "FAILED: " + detail);
    Wrapped("  what it means", info->meaning);
    Wrapped("  usual cause", info->cause);
    std::printf("orb-egl-info: stopped at %s (exit status %d)\n", info->name, int(step));
    std::fflush(stdout);
    return int(step);
}

}  // namespace orbinfo

// The demo's command line: window sizes it cannot show are refused with a
// message naming the option, before anything starts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Runs a table of command lines through demo::ParseOptions, each with a part of the message it
// must be refused with, or null when it must be accepted. Only std::invalid_argument is caught, so
// an exception of another type fails the test.
struct Case {
    std::vector<std::string> args;
    const char *refusal;  // part of the message, or nullptr when accepted
};

TEST(DemoOptions, RefusesWindowSizesTheScreenOrTheFallbackPathCannotHold) {
    // Sizes sit on both sides of a limit: 800x600 just fills its screen while 801x600 is one
    // column too wide, and the fallback path refuses 2x1 but takes 2x2.
    const Case cases[] = {
        {{"--size", "320x240"}, nullptr},
        {{"--size", "800x600"}, nullptr},
        {{"--size", "801x600"}, "--size 801x600 does not fit inside the screen of 800x600"},
        {{"--size", "640x480", "--screen", "320x240"}, "--size 640x480 does not fit inside the screen of 320x240"},
        {{"--screen", "200x100"}, "--size 320x240 does not fit inside the screen of 200x100"},
        {{"--size", "1x1", "--path", "fallback"}, "too small for the fallback path"},
        {{"--size", "2x1", "--path", "legacy,fallback"}, "too small for the fallback path"},
        {{"--size", "1x1"}, "too small for the fallback path"},  // every path runs by default
        {{"--size", "2x2", "--path", "fallback"}, nullptr},
        {{"--size", "1x1", "--path", "legacy,generic"}, nullptr},
        {{"--size", "0x10"}, "--size takes WIDTHxHEIGHT"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> words = {"orb_demo"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of words, so words must be complete before they are
        // taken.
        for (auto &w : words) argv.push_back(w.data());
        try {
            demo::ParseOptions(int(argv.size()), argv.data());
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (const std::invalid_argument &e) {
            // This has to end the test, as find below cannot be given a null pointer.
            ASSERT_NE(c.refusal, nullptr) << "refused: " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace

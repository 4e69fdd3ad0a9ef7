// What a piglit test's run comes to, from what it printed and how it ended:
// piglit's result unless a frame was judged wrong, it ended without one,
// outlived its time or a sanitizer spoke at its exit; and the line that
// says why.
#include <gtest/gtest.h>

#include "outcome.h"

namespace {

struct Case {
    const char *what;
    std::string output;
    int status;
    bool timedOut;
    const char *result;
    int right, wrong, unjudged;
    const char *why;  // part of it
};

const std::string kPass = "PIGLIT: {\"result\": \"pass\" }\n";
const std::string kRight = "orb-emu-egl: check window 0x600003 frame 1: right (65536 pixels)\n";
const std::string kWrong = "orb-emu-egl: check window 0x600003 frame 2: wrong: 9 pixels differ, first at (3,4)\n";
const std::string kUnjudged = "orb-emu-egl: check window 0x600003 frame 3: not judged: the window moved\n";

const Case kCases[] = {
    {"a pass", kRight + kPass, 0, false, "pass", 1, 0, 0, ""},
    {"a pass with a frame judged wrong", kRight + kWrong + kUnjudged + kPass, 0, false, "fail", 1, 1, 1,
     "frame 2: wrong: 9 pixels differ"},
    {"a skip, the line that says why", "Note: a note\nTest requires EGL_EXT_device_base\nPIGLIT: {\"result\": \"skip\" }\n",
     0, false, "skip", 0, 0, 0, "Test requires EGL_EXT_device_base"},
    {"a fail, its last line", "eglCopyBuffers() did it\nPIGLIT: {\"result\": \"fail\" }\n", 1, false, "fail", 0, 0, 0,
     "eglCopyBuffers() did it"},
    {"no result", "drawing\n", 139, false, "crash", 0, 0, 0, "no result, exit status 139; last said: drawing"},
    {"a pass, then a leak", kPass + "==7==ERROR: LeakSanitizer: detected memory leaks\n", 23, false, "fail", 0, 0, 0,
     "passed, then exit status 23: ==7==ERROR: LeakSanitizer"},
    {"killed at its time limit", "waiting\n", 137, true, "timeout", 0, 0, 0, "last said: waiting"},
};

TEST(PiglitOutcome, IsPiglitsResultUnlessAFrameWasWrongOrTheTestEndedBadly) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const piglit::Outcome o = piglit::Decode(piglit::Encode(piglit::Judge(c.output, c.status, c.timedOut)));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.right, c.right);
        EXPECT_EQ(o.wrong, c.wrong);
        EXPECT_EQ(o.unjudged, c.unjudged);
        EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
    }
}

}  // namespace

// One emulated X server per test suite, an Xlib connection to it, and the
// means to look at what the server received, to script what it answers and
// to count the reports Xlib makes.
#pragma once

// GoogleTest before Xlib, whose Bool and Status macros would clash with it.
#include <gtest/gtest.h>

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu_xserver.h"

namespace xct {

using emux::Extension;

// Xlib stores request and reply fields in the connection's byte order, the
// client's own.
inline std::uint16_t Get16(const std::vector<std::uint8_t> &b, std::size_t off) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
inline std::uint32_t Get32(const std::vector<std::uint8_t> &b, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// A reply as the server puts it on the wire: a fixed part, then data.  The
// length word counts the 4-byte words after the first 32 bytes; Bytes()
// always yields exactly 32 + 4 x length bytes so that the stream stays whole,
// whatever the counts inside claim.
class Reply {
public:
    explicit Reply(std::size_t fixedBytes = 32) : bytes_(fixedBytes, 0) { bytes_[0] = 1; }
    Reply &U8(std::size_t off, std::uint8_t v) { return Put(off, &v, 1); }
    Reply &U16(std::size_t off, std::uint16_t v) { return Put(off, &v, 2); }
    Reply &I16(std::size_t off, std::int16_t v) { return Put(off, &v, 2); }
    Reply &U32(std::size_t off, std::uint32_t v) { return Put(off, &v, 4); }
    Reply &Append(const void *data, std::size_t n) {
        const auto *p = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    Reply &Append(const std::string &s) { return Append(s.data(), s.size()); }
    Reply &Rects(const std::vector<drm_clip_rect_t> &rects) {
        return Append(rects.data(), rects.size() * sizeof(drm_clip_rect_t));
    }
    // Force the length word (and the number of bytes sent with it).
    Reply &Length(std::uint32_t words) {
        length_ = words;
        forced_ = true;
        return *this;
    }
    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> out = bytes_;
        std::uint32_t words = forced_ ? length_ : std::uint32_t((out.size() - 32 + 3) / 4);
        out.resize(32 + 4 * std::size_t{words}, 0);
        std::memcpy(out.data() + 4, &words, 4);
        return out;
    }

private:
    Reply &Put(std::size_t off, const void *v, std::size_t n) {
        if (bytes_.size() < off + n) bytes_.resize(off + n, 0);
        std::memcpy(bytes_.data() + off, v, n);
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint32_t length_ = 0;
    bool forced_ = false;
};

struct Codes {
    int major = 0, firstEvent = 0, firstError = 0;
};

struct CapturedError {
    int errorCode, requestCode, minorCode;
    unsigned long serial;
};

class XClientTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // Two screens: the default one of 640x480 and a second of 320x240, so
    // that a request's screen field shows on the wire.
    static constexpr int kScreen0Width = 640, kScreen0Height = 480;
    static constexpr int kScreen1Width = 320, kScreen1Height = 240;

    static emux::XServer *server;
    static inline std::string startFailure;
    static Display *dpy;

    // X errors and missing-extension reports seen since SetUp.  A test that
    // expects errors clears them once checked; TearDown fails on any left.
    static std::vector<CapturedError> errors;
    static std::vector<std::string> missingReports;

    static Codes CodesOf(Display *d, Extension e);
    static std::vector<emux::LoggedRequest> Sent(Extension e) { return server->Requests(e); }
    static void ScriptReply(Extension e, int minor, const Reply &reply);
    static void ScriptError(Extension e, int minor, std::uint8_t code);

    // A window of `screen` with no border, mapped when `map`; the round trip
    // ensures the server has it.
    static Window MakeWindow(int screen, int x, int y, unsigned w, unsigned h, bool map = true);
    // Requests queued in the display's output buffer and not yet sent.
    static std::vector<std::uint8_t> Queued(Display *d);

    // The connection is still in step: a core round trip decodes the root
    // window's geometry, and (when the server has it) an XFree86-DRI reply
    // of the server's own is read intact after whatever came before.
    static void ExpectInStep(Display *d, bool withDri = true);
    void ExpectInStep() { ExpectInStep(dpy); }

private:
    static int RecordError(Display *d, XErrorEvent *event);
    static int RecordMissing(Display *d, const char *extension, const char *reason);
};

}  // namespace xct

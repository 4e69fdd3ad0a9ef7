// The reply fuzzer: each input makes one call of the two X extension clients
// and has the emulated X server answer its request with a reply or an X
// error decoded from the input (fuzz_case.h).  After the call the
// connection must still be in step, with no warning from Xlib, every array
// handed back must match the reply it came from, and the request must be on
// the wire as the call was asked to send it.  One emulated X server and one
// connection serve the whole process.
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "emu_xserver.h"
#include "fuzz_calls.h"
#include "fuzz_case.h"
#include "fuzz_check.h"
#include "orb_emu.h"
#include "wire_bytes.h"
#include "xf86dri_client.h"
#include "xvfb_guard.h"

namespace fuzzreply {
namespace {

using emux::Extension;

constexpr int kScreenWidth = 640, kScreenHeight = 480;

struct Platform {
    emux::XServer server{emux::Config{{emux::ScreenConfig{kScreenWidth, kScreenHeight, 24}}, 0}};
    Display *dpy = nullptr;
    int majors[2] = {0, 0};      // the extensions' major opcodes: Major()
    kwtUINT32 exportedName = 0;  // video memory the X driver exported
};
Platform *platform = nullptr;

struct CapturedError {
    int code, major, minor;
};
std::vector<CapturedError> errors;

int RecordError(Display *, XErrorEvent *e) {
    errors.push_back({e->error_code, e->request_code, e->minor_code});
    return 0;
}

int ConnectionLost(Display *) { Fail("the connection to the X server broke"); }

void Stop() {
    if (!platform) return;
    if (platform->dpy) XCloseDisplay(platform->dpy);
    delete platform;
    platform = nullptr;
}

int &Major(Extension e) { return platform->majors[e == Extension::Dri ? 0 : 1]; }

// Xlib reports a lost sequence number or an unexpected reply on standard
// error and goes on.  While an input runs, the stream passes everything on
// at once (an abort may follow) and keeps a copy: Xlib's words in it fail
// the input.  libFuzzer and the sanitizers write to the descriptor.
class XlibWarnings {
public:
    XlibWarnings() : saved_(stderr) {
        cookie_io_functions_t io{nullptr, Write, nullptr, nullptr};
        tee_ = fopencookie(this, "w", io);
        if (!tee_) return;
        std::setvbuf(tee_, nullptr, _IONBF, 0);
        stderr = tee_;
    }
    ~XlibWarnings() {
        stderr = saved_;
        if (tee_) std::fclose(tee_);
        if (text_.find("Xlib") != std::string::npos || text_.find("[xcb]") != std::string::npos)
            Fail("Xlib warned of the connection");
    }
    XlibWarnings(const XlibWarnings &) = delete;
    XlibWarnings &operator=(const XlibWarnings &) = delete;

private:
    static ssize_t Write(void *self, const char *text, std::size_t n) {
        auto *w = static_cast<XlibWarnings *>(self);
        w->text_.append(text, n);
        return static_cast<ssize_t>(std::fwrite(text, 1, n, w->saved_));
    }
    FILE *saved_;
    FILE *tee_ = nullptr;
    std::string text_;
};

// The reply the server sends for `c`: always 32 + 4 x length bytes, so that
// the stream stays whole whatever the counts inside claim.
Bytes BuildReply(const FuzzCase &c, const CallSpec &call) {
    xct::Reply reply;
    for (std::size_t i = 0; i < c.body.size() && 8 + i < 32; ++i) reply.U8(8 + i, c.body[i]);
    if (c.body.size() > 24) reply.Append(c.body.data() + 24, c.body.size() - 24);
    if (c.answer == Answer::ForcedLength) reply.Length(c.length);
    Bytes bytes = reply.Bytes();
    if (c.answer == Answer::CountsFitted && call.fitCounts) call.fitCounts(bytes);
    if (c.exportedNode && call.nodeNameOffset && call.nodeNameOffset + 4 <= bytes.size())
        std::memcpy(bytes.data() + call.nodeNameOffset, &platform->exportedName, 4);
    return bytes;
}

// The connection is in step after the call: a round trip leaves no request
// unanswered, a core reply and one of the server's own XFree86-DRI replies
// decode intact, X errors came as scripted, and the server saw the call's
// request as it should have been sent, then the check's own.
void ExpectInStep(const CallSpec &call, const Fields &fields, bool errorSent, std::uint8_t code) {
    Display *dpy = platform->dpy;
    XSync(dpy, False);
    Expect(LastKnownRequestProcessed(dpy) == NextRequest(dpy) - 1,
           "requests are left unanswered after a round trip");
    Window root = 0;
    int x, y;
    unsigned w = 0, h = 0, border, depth = 0;
    Expect(XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth) &&
               root == DefaultRootWindow(dpy) && w == kScreenWidth && h == kScreenHeight &&
               depth == 24,
           "the next core reply does not decode");
    int major = 0, minor = 0, patch = -1;
    Expect(XF86DRIQueryVersion(dpy, &major, &minor, &patch) && major == 4 && minor == 1 && patch == 0,
           "the next XFree86-DRI reply does not decode");

    // Xlib hands the error handler every error but BadAccess and BadAlloc
    // for a request whose reply it awaits: those only fail the call.
    const bool reported = !call.hasReply || (code != BadAccess && code != BadAlloc);
    if (errorSent && reported) {
        Expect(errors.size() == 1, "the X error was not reported once");
        Expect(errors[0].code == code && errors[0].major == Major(call.extension) &&
                   errors[0].minor == call.minor,
               "the X error was reported for another request");
    } else {
        Expect(errors.empty(), "an X error was reported that was not to be");
    }

    const auto sent = platform->server.Requests();
    Expect(sent.size() == 2, "the server saw other extension requests than the call's and the check's");
    const auto &request = sent[0].bytes;
    Expect(sent[0].extension == call.extension && sent[0].minor == call.minor,
           "the call sent another request");
    Expect(request.size() == call.requestBytes && request[0] == Major(call.extension) &&
               xct::Get16(request, 2) * 4u == call.requestBytes,
           "the request's header or size is wrong");
    for (const auto &[offset, value] : fields)
        Expect(xct::Get32(request, offset) == value, "a request field differs from the argument");
    Expect(sent[1].extension == Extension::Dri && sent[1].minor == 0,
           "the check's request is not the next one");
}

void Start() {
    // The guard first, while this process has one thread.
    fuzzguard::Start();
    try {
        platform = new Platform;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "reply fuzzer: cannot start the emulated X server: %s\n", e.what());
        std::exit(1);
    }
    fuzzguard::WatchXvfbChildren();
    std::atexit(Stop);  // libFuzzer ends a timed run with exit()

    XInitThreads();  // as the backend does: the clients then take the display lock
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(ConnectionLost);
    platform->dpy = XOpenDisplay(platform->server.DisplayName().c_str());
    if (!platform->dpy) Fail("cannot open the emulated X server's display");
    for (Extension e : {Extension::Dri, Extension::Zelext}) {
        int event, error;
        if (!XQueryExtension(platform->dpy, emux::ExtensionName(e), &Major(e), &event, &error))
            Fail("the emulated X server lacks an extension");
    }
    platform->exportedName = orbemu::CreateVideoMemory(4096);
    XSync(platform->dpy, False);
}

void Run(const FuzzCase &c) {
    const CallSpec &call = Calls()[c.call % Calls().size()];
    currentCall = call.name;
    const bool error = c.answer == Answer::Error || !call.hasReply;
    Bytes reply;
    emux::ScriptedAnswer answer;
    if (error) {
        answer.kind = emux::ScriptedAnswer::Kind::Error;
        answer.errorCode = c.errorCode;
    } else {
        reply = BuildReply(c, call);
        answer.bytes = reply;
    }
    platform->server.ClearRequests();
    errors.clear();
    platform->server.Script(call.extension, call.minor, std::move(answer));

    XlibWarnings warnings;
    const Fields fields = call.run(platform->dpy, c, reply);
    ExpectInStep(call, fields, error, c.errorCode);
}

}  // namespace

const std::vector<CallSpec> &Calls() {
    static const std::vector<CallSpec> calls = [] {
        std::vector<CallSpec> all = DriCalls();
        for (const CallSpec &c : ZelextCalls()) all.push_back(c);
        return all;
    }();
    return calls;
}

}  // namespace fuzzreply

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzreply::Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzreply::Run(fuzzreply::Decode(data, size));
    return 0;
}

// An abort (Xlib's assertions on a reply read past its end, the fuzzer's own
// checks) is reported by AddressSanitizer with the stack that led to it.
extern "C" const char *__asan_default_options() { return "handle_abort=1"; }

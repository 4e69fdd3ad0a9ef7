// The client calls the reply fuzzer makes: every request of the two X
// extension clients.  Each call checks what it handed back against the answer
// the server gave, reads every array to its count and frees it as the API
// says.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "emu_xserver.h"
#include "fuzz_case.h"

namespace fuzzreply {

// The request fields (offset, value) past the header a call should send.
using Fields = std::vector<std::pair<std::size_t, std::uint32_t>>;

struct CallSpec {
    const char *name;
    emux::Extension extension;
    int minor;
    std::size_t requestBytes;
    bool hasReply;  // without one the request only ever gets an X error
    // Lowers the reply's counts to what its length word leaves room for;
    // null for a reply without counts.
    void (*fitCounts)(Bytes &reply);
    std::size_t nodeNameOffset;  // 0: the reply names no node
    // Makes the call with the case's arguments and checks it against
    // `reply`, the bytes the server sent (empty: an X error was sent).
    Fields (*run)(Display *dpy, const FuzzCase &c, const Bytes &reply);
};

// Every call, XFree86-DRI's then zelext's; an input's first byte picks one.
const std::vector<CallSpec> &Calls();
std::vector<CallSpec> DriCalls();     // dri_calls.cpp
std::vector<CallSpec> ZelextCalls();  // zelext_calls.cpp

}  // namespace fuzzreply

#include "own_connection.h"

#include <X11/Xlibint.h>

#include <map>
#include <utility>

namespace emuegl {
namespace {

// Every error on the connection is the library's: a window of another
// client may go at any time between two requests that name it.
int Suppress(::Display *, xError *, XExtCodes *, int *status) {
    *status = 0;  // the request fails as it would have with a handler
    return 1;
}

::Display *Open(::Display *program) {
    ::Display *x = XOpenDisplay(DisplayString(program));
    if (!x) return nullptr;
    XExtCodes *codes = XAddExtension(x);
    if (!codes) {
        XCloseDisplay(x);
        return nullptr;
    }
    XESetError(x, codes->extension, Suppress);
    return x;
}

std::mutex connectionsLock;
// Never freed, as the displays it is kept for: a program that ends without
// eglTerminate leaves each connection open, not lost.
auto &connections = *new std::map<std::pair<const Display *, OwnUse>, ::Display *>;

}  // namespace

::Display *OwnConnection(const Display &d, OwnUse use) {
    std::lock_guard guard(connectionsLock);
    ::Display *&x = connections[{&d, use}];
    if (!x) x = Open(d.native);
    return x;
}

void CloseOwnConnections(const Display &d) {
    std::lock_guard guard(connectionsLock);
    for (OwnUse use : {OwnUse::kChecks, OwnUse::kSizes})
        if (auto it = connections.find({&d, use}); it != connections.end()) {
            if (it->second) XCloseDisplay(it->second);
            connections.erase(it);
        }
}

}  // namespace emuegl

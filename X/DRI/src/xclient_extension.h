// The per-display bookkeeping of one X extension client: for each display,
// the extension's codes (null when its server lacks it), asked of the server
// at the display's first call (one QueryExtension) and dropped by a close
// hook when the display closes.  Each client keeps its own, named by the
// extension's name.
//
// The records are kept here, under a mutex of their own, rather than in
// libXext's XExtensionInfo: its lookup reads the last display it found
// without its lock, so a thread that closes one connection can free that
// record under another thread that uses the extension on its own.
#pragma once

#include <mutex>  // before Xlibint.h, whose min and max are macros: includers take it first

#include <X11/Xlibint.h>
// extutil.h declares libXext's records and XMissingExtension without C
// linkage for C++.
extern "C" {
#include <X11/extensions/extutil.h>
}

namespace orb_xc {

template <const char *Name>
class ExtensionClient {
public:
    // The display's record; its codes are null when the server lacks the
    // extension.  Null only when no memory is left.
    static XExtDisplayInfo *find_display(Display *dpy) {
        if (XExtDisplayInfo *known = Known(dpy)) return known;
        auto *record = static_cast<XExtDisplayInfo *>(Xcalloc(1, sizeof(XExtDisplayInfo)));
        if (!record) return nullptr;
        record->display = dpy;
        record->codes = XInitExtension(dpy, Name);
        // The close hook hangs on the extension's own entry, or on one of
        // its own where the server lacks the extension.
        XExtCodes *hook = record->codes ? record->codes : XAddExtension(dpy);
        if (!hook) {
            Xfree(record);
            return nullptr;
        }
        XESetCloseDisplay(dpy, hook->extension, close_display);
        std::lock_guard<std::mutex> lock(mutex_);
        for (XExtDisplayInfo *r = head_; r; r = r->next)
            if (r->display == dpy) {  // another thread's call on the display came first
                Xfree(record);
                return r;
            }
        record->next = head_;
        head_ = record;
        return record;
    }

    // The record of a display whose server has the extension; otherwise
    // the missing extension is reported and null returned.
    static XExtDisplayInfo *extension(Display *dpy) {
        XExtDisplayInfo *info = find_display(dpy);
        if (XextHasExtension(info)) return info;
        XMissingExtension(dpy, Name);
        return nullptr;
    }

private:
    static XExtDisplayInfo *Known(Display *dpy) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (XExtDisplayInfo *r = head_; r; r = r->next)
            if (r->display == dpy) return r;
        return nullptr;
    }

    // Xlib runs it as the display closes; a display with two hooks (two
    // threads' first calls) finds its record gone at the second.
    static int close_display(Display *dpy, XExtCodes *) {
        XExtDisplayInfo *gone = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (XExtDisplayInfo **link = &head_; *link; link = &(*link)->next)
                if ((*link)->display == dpy) {
                    gone = *link;
                    *link = gone->next;
                    break;
                }
        }
        if (gone) Xfree(gone);
        return 0;
    }

    static inline std::mutex mutex_;
    static inline XExtDisplayInfo *head_ = nullptr;
};

}  // namespace orb_xc

// The per-display bookkeeping of one X extension client on libXext's
// utility: the record of each display, made at its first call (one
// QueryExtension) and dropped by a close hook when the display closes.
// Each client keeps its own, named by the extension's name.
#pragma once

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>
// extutil.h declares libXext's bookkeeping without C linkage for C++.
extern "C" {
#include <X11/extensions/extutil.h>
}

namespace orb_xc {

template <const char *Name>
class ExtensionClient {
public:
    // The display's record; its codes are null when the server lacks the
    // extension.
    static XExtDisplayInfo *find_display(Display *dpy) {
        if (!info_) {
            info_ = XextCreateExtension();
            if (!info_) return nullptr;
        }
        XExtDisplayInfo *info = XextFindDisplay(info_, dpy);
        if (!info) info = XextAddDisplay(info_, dpy, Name, &hooks_, 0, nullptr);
        return info;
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
    static int close_display(Display *dpy, XExtCodes *) { return XextRemoveDisplay(info_, dpy); }

    static inline XExtensionInfo data_{};
    static inline XExtensionInfo *info_ = &data_;
    static inline XExtensionHooks hooks_ = {
        .create_gc = nullptr,
        .copy_gc = nullptr,
        .flush_gc = nullptr,
        .free_gc = nullptr,
        .create_font = nullptr,
        .free_font = nullptr,
        .close_display = close_display,
        .wire_to_event = nullptr,
        .event_to_wire = nullptr,
        .error = nullptr,
        .error_string = nullptr,
    };
};

}  // namespace orb_xc

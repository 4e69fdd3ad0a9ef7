/*
 * Keeps the tool's texts in constant tables and renders them twice: PrintHelp as plain wrapped
 * text, PrintManualPage as roff source. Wrapped breaks the lines of the first; Roff escapes what
 * goes into the second, and RoffSynopsis adds fonts to the synopsis. The exit statuses come from
 * Steps(), so both outputs list the same ones. A change to an option's table entry shows up in
 * both, but the synopsis is a string of its own and has to be changed along with it.
 */
#include "manual.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "steps.h"

namespace orbinfo {
namespace {

constexpr int kColumns = 80;

// The options, as the synopsis names them; a word of capitals (or WxH) is
// the value the option takes.
constexpr const char kSynopsis[] =
    "[--display NAME] [--library PATH] [--present N [--size WxH | --fullscreen]] [--verbose] [--help]";

constexpr const char kSummary[] =
    "say whether the X11 backend of the EGL stack works on a display, and which step fails";

constexpr const char *kDescription[] = {
    "Loads libORB_egl.so as the EGL library does (by name through the loader, or PATH) and goes through the X11 "
    "backend's bring-up on the X display (DISPLAY, or NAME): the library and the HAL it bound, the XFree86-DRI and "
    "zelext extensions, the DRI connection step by step as the library's log tells it (versions, direct rendering, "
    "bus id, the DRM device, the authentication, the framebuffer and the shared area), then the screens and the "
    "display information the EGL library gets.  It stops at the first step that fails, says what that means and "
    "what usually causes it, and exits with a status that names the step.",
    "It uses only the library's exported functions, Xlib and the HAL's public interface, so the same program runs "
    "on a board and on a development machine.",
};

// alias and value are null for an option without them. A value here also makes that word italic in
// the synopsis, through IsValue.
struct OptionText {
    const char *name, *alias, *value, *text;
};
// These texts end without a full stop, because the manual page adds one and --help prints none.
constexpr OptionText kOptions[] = {
    {"--display", nullptr, "NAME", "the X display (default: DISPLAY)"},
    {"--library", nullptr, "PATH", "load this file instead of libORB_egl.so by name"},
    {"--present", nullptr, "N",
     "make a window, present N frames through kwoOS_SwapBuffers and N through the generic swap, name the route "
     "each took, and look for the last frame of each on the screen"},
    {"--size", nullptr, "WxH", "the window's size (default 256x192, centred)"},
    {"--fullscreen", nullptr, nullptr, "a window of the screen's size"},
    {"--verbose", "-v", nullptr, "print every line of the library's log (on standard error)"},
    {"--help", "-h", nullptr, "print the options and the exit statuses, and exit"},
};

struct NamedText {
    const char *name, *text;
};
// Unlike the option texts these carry their own full stop, since the manual page adds none to
// them.
constexpr NamedText kEnvironment[] = {
    {"DISPLAY", "the X display, unless --display names one."},
    {"ORB_EGL_LOG, ORB_EGL_LOG_FILE",
     "the library's log: the tool sets both before it loads the library (the debug level, into a memory file of "
     "its own) and reads the library's steps back from it, so the caller's values are not used; --verbose prints "
     "the lines."},
    {"LD_LIBRARY_PATH",
     "where the loader looks for libORB_egl.so and for the GPU driver's HAL libORB.so, as for any program."},
};

constexpr const char *kExample[] = {
    "orb-egl-info --display :0 --present 5",
    "echo $?",
};
constexpr const char kExampleText[] =
    "checks the bring-up on display :0, then presents five frames through each swap and looks for them on the "
    "screen; the exit status is 0 when everything worked, and names the failing step otherwise (9, drm-open, "
    "when the kernel's DRM module is not loaded).";

// ---- --help ----

// `text` in lines of at most kColumns, the first after `first` and the
// others after `indent` spaces.
void Wrapped(std::FILE *out, const std::string &first, const std::string &text, std::size_t indent) {
    std::string line = first;
    // A line as long as this, or as indent, holds no word yet. Callers make the two equal, so that
    // a filled line cannot be mistaken for an empty one.
    const std::size_t start = line.size();
    for (std::size_t at = 0; at < text.size();) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end;
        if (word.empty()) continue;
        const bool lineEmpty = line.size() == start || line.size() == indent;
        // The 1 is the joining space: after 74 columns a word of 5 still fits, reaching 80, and
        // one of 6 moves down. A word too long for a whole line is printed unbroken and overruns.
        if (!lineEmpty && line.size() + 1 + word.size() > kColumns) {
            std::fprintf(out, "%s\n", line.c_str());
            line = std::string(indent, ' ');
        } else if (!lineEmpty) {
            line += ' ';
        }
        line += word;
    }
    std::fprintf(out, "%s\n", line.c_str());
}

std::string OptionLabel(const OptionText &o) { return std::string(o.name) + (o.value ? std::string(" ") + o.value : ""); }

// ---- the manual page ----

// Text escaped for roff: backslashes and hyphens, and a leading dot or
// quote kept from being read as a request.
std::string Roff(const std::string &text) {
    std::string out;
    for (char c : text) {
        // Roff may typeset a bare hyphen as a typographic one; \- gives the minus that can be
        // copied into a shell.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // \& has no width but keeps the dot or quote from being the first character. Just the start is
    // looked at, so the text must be a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

bool IsValue(const std::string &word) {
    for (const OptionText &o : kOptions)
        if (o.value && word == o.value) return true;
    return false;
}

// The synopsis with its options in bold and their values in italics.
std::string RoffSynopsis() {
    std::string out, word;
    auto flush = [&] {
        // Roff runs on the word before the font codes are added; afterwards it would escape their
        // backslashes.
        if (word.rfind("--", 0) == 0) out += "\\fB" + Roff(word) + "\\fR";
        else if (IsValue(word)) out += "\\fI" + Roff(word) + "\\fR";
        else out += Roff(word);
        word.clear();
    };
    for (char c : std::string(kSynopsis)) {
        if (c == ' ' || c == '[' || c == ']' || c == '|') {
            flush();
            out += c;
        } else {
            word += c;
        }
    }
    // Writes a word that runs up to the end of the text; after a closing bracket the word is empty
    // and adds nothing.
    flush();
    return out;
}

}  // namespace

void PrintHelp(std::FILE *out) {
    // The 20 is the length of "usage: orb-egl-info ", so later lines start under the first option.
    Wrapped(out, "usage: orb-egl-info ", kSynopsis, 20);
    for (const char *paragraph : kDescription) {
        std::fputc('\n', out);
        Wrapped(out, "", paragraph, 0);
    }
    std::fputc('\n', out);
    for (const OptionText &o : kOptions) {
        std::string label = "  " + OptionLabel(o);
        // Pads to column 18, with at least two spaces: "  --size WxH" has 12 characters and gets 6
        // more, "  --display NAME" has 16 and gets 2.
        label.resize(std::max<std::size_t>(label.size() + 2, 18), ' ');
        Wrapped(out, label, o.text, 18);
    }
    std::fputs("\nexit status:\n   0  everything worked\n", out);
    for (const StepInfo &s : Steps()) std::fprintf(out, "  %2d  %-17s %s\n", int(s.step), s.name, s.meaning);
}

void PrintManualPage(std::FILE *out, const char *version, const char *date) {
    std::fprintf(out, ".TH ORB\\-EGL\\-INFO 1 \"%s\" \"libORB_egl %s\" \"User Commands\"\n", date, version);
    std::fprintf(out, ".SH NAME\norb\\-egl\\-info \\- %s\n", Roff(kSummary).c_str());
    std::fprintf(out, ".SH SYNOPSIS\n.B orb\\-egl\\-info\n%s\n", RoffSynopsis().c_str());
    std::fputs(".SH DESCRIPTION\n", out);
    // .PP separates the paragraphs; the first follows its heading directly.
    for (std::size_t i = 0; i < std::size(kDescription); ++i)
        std::fprintf(out, "%s%s\n", i ? ".PP\n" : "", Roff(kDescription[i]).c_str());
    std::fputs(".SH OPTIONS\n", out);
    for (const OptionText &o : kOptions) {
        // .TP takes the next line as the tag and the text after it as the indented body, so the
        // name, value and alias have to stay on one line.
        std::fprintf(out, ".TP\n\\fB%s\\fR", Roff(o.name).c_str());
        if (o.value) std::fprintf(out, " \\fI%s\\fR", Roff(o.value).c_str());
        if (o.alias) std::fprintf(out, ", \\fB%s\\fR", Roff(o.alias).c_str());
        std::fprintf(out, "\n%s.\n", Roff(o.text).c_str());
    }
    std::fputs(".SH EXIT STATUS\n.TP\n.B 0\neverything worked.\n", out);
    // .BR sets its arguments in bold and roman by turns: the number bold, the name in parentheses
    // roman.
    for (const StepInfo &s : Steps())
        std::fprintf(out, ".TP\n.BR %d \" (%s)\"\n%s: %s.\n", int(s.step), Roff(s.name).c_str(),
                     Roff(s.meaning).c_str(), Roff(s.cause).c_str());
    std::fputs(".SH ENVIRONMENT\n", out);
    for (const NamedText &e : kEnvironment) std::fprintf(out, ".TP\n.B %s\n%s\n", Roff(e.name).c_str(), Roff(e.text).c_str());
    std::fputs(".SH EXAMPLE\n.PP\n.RS\n.nf\n", out);
    for (const char *line : kExample) std::fprintf(out, "%s\n", Roff(line).c_str());
    std::fprintf(out, ".fi\n.RE\n.PP\n%s\n", Roff(kExampleText).c_str());
    std::fputs(".SH SEE ALSO\n.BR Xorg (1),\n.BR dmesg (1)\n", out);
}

}  // namespace orbinfo

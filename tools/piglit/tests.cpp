/*
 * Lists piglit's tests and picks the sets from them. Profile runs piglit to print a profile's
 * commands, FromLine turns each into a Test, and SetTests filters these by program name or, for
 * the short set, by the text Command gives. That text is also the key of the known differences, so
 * a change to Command must be matched in both files.
 */
#include "tests.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace piglit {
namespace {

// FromLine puts this before each program's name and Program cuts off the same length, so a
// non-empty argv must begin with it.
const std::string kBin = std::string(ORB_PIGLIT_DIR) + "/bin/";

// A line of `piglit print-cmd --format "{name}\t{command}"`: the program
// by piglit's own relative path, its arguments split at spaces (none of
// the sets' tests has one inside an argument).
Test FromLine(const std::string &line) {
    // The line must hold a tab, which Profile checks. A command "bin/egl-x -auto -fbo" gives kBin
    // + "egl-x" and "-auto"; without a slash the whole first word is the name.
    const std::size_t tab = line.find('\t');
    Test t{line.substr(0, tab), {}};
    std::istringstream words(line.substr(tab + 1));
    for (std::string w; words >> w;)
        if (w != "-fbo") t.argv.push_back(w);  // drawn into the window
    if (!t.argv.empty()) t.argv[0] = kBin + t.argv[0].substr(t.argv[0].rfind('/') + 1);
    return t;
}

// All of a profile's tests, by name.
const std::vector<Test> &Profile(const std::string &profile) {
    // Keeps each profile's list for the life of the program. Adding to a std::map does not move
    // its other entries, so references returned earlier stay valid.
    static std::map<std::string, std::vector<Test>> read;
    auto [at, fresh] = read.try_emplace(profile);
    if (!fresh) return at->second;
    const auto piglit = emux::FindOnPath("piglit");
    if (!piglit) throw std::runtime_error("piglit is not installed (apt-get install piglit)");
    bench::ChildProcess::Options o;
    o.argv = {*piglit, "print-cmd", "--format", "{name}\t{command}", profile};
    o.pipes = true;
    bench::ChildProcess list(o);
    list.CloseInput();
    // Output without a tab is not a test. The list is read to its end before Wait, since a child
    // blocks once its pipe is full.
    while (auto line = list.ReadLine())
        if (line->find('\t') != std::string::npos) at->second.push_back(FromLine(*line));
    if (list.Wait() != 0 || at->second.empty())
        throw std::runtime_error("piglit print-cmd " + profile + " listed no tests");
    return at->second;
}

std::string Program(const Test &t) { return t.argv.empty() ? "" : t.argv[0].substr(kBin.size()); }

bool EndsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::vector<Test> Matching(const std::string &profile, bool (*wanted)(const Test &)) {
    std::vector<Test> out;
    for (const Test &t : Profile(profile))
        if (wanted(t)) out.push_back(t);
    return out;
}

bool Egl(const Test &t) { return Program(t).rfind("egl", 0) == 0; }
// Programs starting with "egl" are left to the egl set, even when they end in "_gles2".
bool Gles(const Test &t) {
    const std::string p = Program(t);
    return !Egl(t) && (EndsWith(p, "_gles1") || EndsWith(p, "_gles2") || EndsWith(p, "_gles3"));
}
bool GlslEs(const Test &t) { return Program(t) == "shader_runner_gles2" || Program(t) == "shader_runner_gles3"; }

// The commands of the short set's file, without its comments.
std::set<std::string> ShortNames() {
    // Each line is compared whole with Command's text, so a stray space at its end would keep it
    // from matching.
    std::ifstream in(ORB_PIGLIT_SHORT_SET);
    if (!in) throw std::runtime_error(std::string("cannot read ") + ORB_PIGLIT_SHORT_SET);
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

}  // namespace

std::string Command(const Test &t) {
    std::string command = Program(t);
    for (std::size_t i = 1; i < t.argv.size(); ++i)
        if (t.argv[i] != "-auto") command += " " + t.argv[i].substr(t.argv[i].rfind('/') + 1);  // a file by its name
    return command;
}

const std::vector<std::string> &SetNames() {
    static const std::vector<std::string> names = {"egl", "gles", "window", "short"};
    return names;
}

std::string SetHow(const std::string &set) {
    if (set == "egl") return "piglit's EGL tests";
    if (set == "gles") return "piglit's GLES 1, 2 and 3 tests";
    if (set == "window") return "piglit's GLSL ES shader tests, drawn into the window";
    return "the EGL tests and the GLES 2 tests, in " ORB_PIGLIT_SHORT_SET_NAME;
}

// A name other than the first three is taken as the short set, whose tests come in piglit's order,
// not the file's.
std::vector<Test> SetTests(const std::string &set) {
    if (set == "egl") return Matching("opengl", Egl);
    if (set == "gles") return Matching("opengl", Gles);
    if (set == "window") return Matching("shader", GlslEs);
    const std::set<std::string> wanted = ShortNames();
    std::vector<Test> out;
    for (const char *profile : {"opengl", "shader"})
        for (const Test &t : Profile(profile))
            if (wanted.count(Command(t))) out.push_back(t);
    // A name piglit does not list leaves out too short, and one that matches two tests makes it
    // too long.
    if (out.size() != wanted.size())
        throw std::runtime_error(std::string(ORB_PIGLIT_SHORT_SET) + " names tests piglit does not list, or lists twice");
    return out;
}

}  // namespace piglit

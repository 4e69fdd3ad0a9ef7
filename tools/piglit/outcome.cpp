/*
 * Reduces a test's output and exit status to one outcome, and carries that outcome over a
 * tab-separated line. Judge sorts each output line into a result, a frame verdict or plain text,
 * then lets a timeout, a missing result, a wrong frame or a bad exit override what the test
 * claimed. Encode and Decode must agree on the order of the fields.
 */
#include "outcome.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace piglit {
namespace {

// piglit's result line: PIGLIT: {"result": "pass" }
std::optional<std::string> Result(const std::string &line) {
    // A failed search passes npos down the chain, so one check at the end covers them all. Looking
    // from the colon on skips the quotes around the key.
    const std::size_t at = line.find("PIGLIT: {");
    const std::size_t key = at == std::string::npos ? at : line.find("\"result\"", at);
    const std::size_t open = key == std::string::npos ? key : line.find('"', line.find(':', key));
    const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(open + 1, close - open - 1);
}

// The checker's verdict on a frame (checker.h): right, wrong or not judged.
std::optional<std::string> Verdict(const std::string &line) {
    static const std::string kCheck = "orb-emu-egl: check window ";
    // rfind from position 0 accepts the prefix only at the start of the line. In "... frame 2:
    // wrong: 9 pixels differ" the first ": " after "frame" leads to "wrong".
    const std::size_t frame = line.rfind(kCheck, 0) == 0 ? line.find(" frame ") : std::string::npos;
    const std::size_t colon = frame == std::string::npos ? frame : line.find(": ", frame);
    if (colon == std::string::npos) return std::nullopt;
    for (const char *v : {"right", "wrong", "not judged"})
        if (line.compare(colon + 2, std::strlen(v), v) == 0) return v;
    return std::nullopt;
}

// Whether a line says why a test did not pass, in the words piglit's tests use.
bool Explains(std::string line) {
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *word : {"fail", "error", "unsupported", "not supported", "requires", "expected", "mismatch",
                             "abort", "assert"})
        if (line.find(word) != std::string::npos) return true;
    return false;
}

// A tab or newline in the text would break the protocol's one line of fields, so they become
// spaces before the cut at 300 characters.
std::string OneLine(std::string s) {
    for (char &c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

}  // namespace

Outcome Judge(const std::string &output, int status, bool timedOut) {
    Outcome o;
    std::string firstWrong, sanitizer, explains, last;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (auto result = Result(line)) {
            // A later result line replaces an earlier one.
            o.result = *result;
        } else if (auto verdict = Verdict(line)) {
            if (*verdict == "right") ++o.right;
            else if (*verdict == "wrong") ++o.wrong, firstWrong = firstWrong.empty() ? line : firstWrong;
            else ++o.unjudged;
        } else if (!line.empty()) {
            if (sanitizer.empty() && line.find("ERROR: ") != std::string::npos &&
                line.find("Sanitizer") != std::string::npos)
                sanitizer = line;
            if (explains.empty() && Explains(line)) explains = line;
            last = line;
        }
    }
    const std::string exited = "exit status " + std::to_string(status);
    // The time limit is tested first, so it overrides even a result already printed.
    if (timedOut) {
        o.result = "timeout";
        o.why = "no result before the time limit; last said: " + last;
    } else if (o.result.empty()) {
        o.result = "crash";
        o.why = "no result, " + exited + (!sanitizer.empty() ? ": " + sanitizer : !last.empty() ? "; last said: " + last : "");
    } else if (o.result == "pass" && o.wrong > 0) {
        // `why` stays empty here, so the first wrong frame's line fills it below.
        o.result = "fail";  // the frames it presented are not what it drew
    } else if (o.result == "pass" && status != 0) {
        o.result = "fail";  // a sanitizer's report at its exit, say
        o.why = "passed, then " + exited + (sanitizer.empty() ? "" : ": " + sanitizer);
    }
    if (o.why.empty() && o.result != "pass")
        o.why = !firstWrong.empty() ? firstWrong : !explains.empty() ? explains : !last.empty() ? last : "(it says no more)";
    o.why = OneLine(o.why);
    return o;
}

std::string Encode(const Outcome &o) {
    return o.result + "\t" + std::to_string(o.right) + "\t" + std::to_string(o.wrong) + "\t" +
           std::to_string(o.unjudged) + "\t" + o.why;
}

Outcome Decode(const std::string &fields) {
    Outcome o;
    std::vector<std::string> f;
    std::istringstream in(fields);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    // getline yields no field after a final tab, so a pass with an empty `why` arrives as four
    // fields; the padding makes f[4] valid, and missing counts read as 0.
    f.resize(5);
    o.result = f[0].empty() ? "crash" : f[0];
    o.right = std::atoi(f[1].c_str());
    o.wrong = std::atoi(f[2].c_str());
    o.unjudged = std::atoi(f[3].c_str());
    o.why = f[4];
    return o;
}

}  // namespace piglit

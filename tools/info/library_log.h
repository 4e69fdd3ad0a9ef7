// The library's own log, read back.  orb-egl-info has the library write
// every line, at debug, into a memory file of the tool's own before it
// loads the library (which reads its environment once as it loads), and
// reads what each step left there: the library and the tool then always
// agree, and nothing is written to the file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orbinfo {

class LibraryLog {
public:
    // Sets ORB_EGL_LOG and ORB_EGL_LOG_FILE for the library to come; false
    // when no memory file can be made.
    bool Open();
    // The lines written since the last call, without "libORB_egl: ";
    // printed on standard error as well when `echo`.
    std::vector<std::string> Take();
    bool echo = false;

private:
    int fd_ = -1;
    long long offset_ = 0;
    std::string partial_;
};

// "LEVEL: dri STEP ok key=value ..." or "LEVEL: dri STEP failed status=S
// errno=E (text): meaning".
struct DriLine {
    std::string step;
    bool ok = false;
    std::map<std::string, std::string> values;  // also status and errno of a failure
    std::string errorText;                      // a failure's errno, in words
    std::string text;                           // a failure's meaning
};
std::optional<DriLine> ParseDriLine(const std::string &line);

// "info: route window=0xID NAME: reason" and "debug: frame window=0xID
// route=NAME ...".
struct RouteLine {
    unsigned long window = 0;
    std::string route, reason;  // reason: empty for a frame's line
};
std::optional<RouteLine> ParseRouteLine(const std::string &line);
std::optional<RouteLine> ParseFrameLine(const std::string &line);

}  // namespace orbinfo

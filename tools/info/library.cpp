/*
 * Loads the backend library at run time and fills a table of its functions by name, so the tool
 * calls them through pointers instead of linking to them. LoadBackend has to open the library
 * before it can resolve the table; two of the resolved addresses then tell which files the loader
 * really mapped, and the library's file is read for its version marker.
 */
#include "library.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orbinfo {
namespace {

// The values of the version marker "$VERSION$values$" in the file, as
// `strings` finds it.
std::string VersionMarker(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string marker = "$VERSION$";
    const std::size_t at = bytes.find(marker);
    if (at == std::string::npos) return "";
    // For "$VERSION$1:2:3$" found at 0, the values run from 9 up to the closing dollar at 14: five
    // characters.
    const std::size_t end = bytes.find('$', at + marker.size());
    return end == std::string::npos ? "" : bytes.substr(at + marker.size(), end - at - marker.size());
}

std::string FileOf(void *function) {
    Dl_info info{};
    if (!function || !dladdr(function, &info) || !info.dli_fname) return "";
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

template <class F>
bool Find(void *handle, const char *name, F *function, std::string *error) {
    *function = reinterpret_cast<F>(dlsym(handle, name));
    if (!*function) *error = std::string("the library has no function ") + name;
    return *function != nullptr;
}

}  // namespace

bool LoadBackend(const std::string &path, Backend *b, std::string *error) {
    b->handle = dlopen(path.empty() ? "libORB_egl.so" : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!b->handle) {
        const char *why = dlerror();
        *error = why ? why : "the loader gave no reason";
        return false;
    }
    bool found = true;
// After the first missing name `found` skips the other lookups, so the error keeps naming that
// one.
#define ORBINFO_FIND(name) found = found && Find(b->handle, #name, &b->name, error);
    ORBINFO_FUNCTIONS(ORBINFO_FIND)
#undef ORBINFO_FIND
    if (!found) return false;
    b->path = FileOf(reinterpret_cast<void *>(b->kwoOS_GetDisplay));
    b->version = VersionMarker(b->path);
    // dlsym also searches the library's dependencies, so this address can lie in another file than
    // the library.
    b->hal = FileOf(reinterpret_cast<void *>(b->kwoHAL_Commit));
    return true;
}

}  // namespace orbinfo

// A DRI client of the emulated DRM device in a process of its own, forked
// or started by exec, talking to the test over two descriptors: it opens
// the device, sends its magic, waits for the word that the X server
// authenticated it, maps the shared area, writes kClientMark at
// kClientMarkOffset and sends the result of drmMap.  Its exit status is 0
// when a map before the authentication was refused and every step worked.
#pragma once

#include <unistd.h>
#include <xf86drm.h>

#include <cerrno>
#include <cstdint>

constexpr std::size_t kClientMarkOffset = 100;
constexpr std::uint8_t kClientMark = 0x5a;

inline bool SendWord(int out, std::uint32_t word) { return write(out, &word, sizeof word) == ssize_t(sizeof word); }

inline bool ReceiveWord(int in, std::uint32_t *word) { return read(in, word, sizeof *word) == ssize_t(sizeof *word); }

inline int RunDeviceClient(const char *busId, std::uint32_t sharedAreaHandle, int in, int out) {
    constexpr drmSize kBytes = 8192;
    int fd = drmOpen(nullptr, busId);
    drm_magic_t magic = 0;
    if (fd < 0 || drmGetMagic(fd, &magic) != 0) return 1;
    void *area = nullptr;
    bool refused = drmMap(fd, sharedAreaHandle, kBytes, &area) == -EACCES;
    std::uint32_t authenticated = 0;
    if (!SendWord(out, magic) || !ReceiveWord(in, &authenticated)) return 2;
    int mapped = drmMap(fd, sharedAreaHandle, kBytes, &area);
    if (mapped == 0) static_cast<volatile std::uint8_t *>(area)[kClientMarkOffset] = kClientMark;
    if (!SendWord(out, std::uint32_t(mapped))) return 3;
    if (mapped == 0) drmUnmap(area, kBytes);
    drmClose(fd);
    return refused && mapped == 0 ? 0 : 4;
}

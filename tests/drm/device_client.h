// A DRI client of the emulated platform in a process of its own, forked or
// started by exec, talking to the test over two descriptors: it opens the
// DRM device, sends its magic, waits for the word that the X server
// authenticated it, maps the shared area, writes kClientMark at
// kClientMarkOffset and sends the result of drmMap; then it receives the
// name of video memory created meanwhile, imports and locks it, and sends
// its first word.  Its exit status is 0 when a map before the
// authentication was refused and every step worked.
#pragma once

#include <unistd.h>
#include <xf86drm.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kw_hal.h"

constexpr std::size_t kClientMarkOffset = 100;
constexpr std::uint8_t kClientMark = 0x5a;

inline bool SendWord(int out, std::uint32_t word) { return write(out, &word, sizeof word) == ssize_t(sizeof word); }

inline bool ReceiveWord(int in, std::uint32_t *word) { return read(in, word, sizeof *word) == ssize_t(sizeof *word); }

// The first word of the video memory `name`, read through its lock's CPU
// pointer (0 when a step fails).
inline std::uint32_t FirstWordOf(std::uint32_t name) {
    kwtUINT32 node = 0;
    if (kwoHAL_ImportVideoMemory(name, &node) != kwvSTATUS_OK) return 0;
    kwsHAL_INTERFACE r{};
    r.command = kwvHAL_LOCK_VIDEO_MEMORY;
    r.u.LockVideoMemory.node = node;
    std::uint32_t word = 0;
    if (kwoHAL_Call(nullptr, &r) == kwvSTATUS_OK)
        std::memcpy(&word, reinterpret_cast<void *>(std::uintptr_t(r.u.LockVideoMemory.memory)), sizeof word);
    r = kwsHAL_INTERFACE{};
    r.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    r.u.ReleaseVideoMemory.node = node;
    kwoHAL_Call(nullptr, &r);
    return word;
}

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
    std::uint32_t name = 0;
    if (!ReceiveWord(in, &name) || !SendWord(out, FirstWordOf(name))) return 5;
    return refused && mapped == 0 ? 0 : 4;
}

#include "readback.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orb_emu.h"

namespace emuegl {
namespace {

int GlesMajor(const Mesa &m) {
    const char *version = reinterpret_cast<const char *>(m.GetString(GL_VERSION));  // "OpenGL ES 3.2 Mesa ..."
    const char *digits = version ? std::strpbrk(version, "0123456789") : nullptr;
    return digits ? std::atoi(digits) : 2;
}

// The program's state that the read changes, taken before and put back.
class SavedPackState {
public:
    SavedPackState(const Mesa &m, bool gles3) : m_(m), gles3_(gles3) {
        m_.GetIntegerv(GL_PACK_ALIGNMENT, &alignment_);
        if (!gles3_) {
            m_.GetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_FRAMEBUFFER, 0);
        } else {
            m_.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &framebuffer_);
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            m_.GetIntegerv(GL_READ_BUFFER, &readBuffer_);
            m_.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer_);
            m_.GetIntegerv(GL_PACK_ROW_LENGTH, &rowLength_);
            m_.GetIntegerv(GL_PACK_SKIP_ROWS, &skipRows_);
            m_.GetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels_);
            if (readBuffer_ != GL_BACK) m_.ReadBuffer(GL_BACK);
            if (packBuffer_ != 0) m_.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            if (rowLength_ != 0) m_.PixelStorei(GL_PACK_ROW_LENGTH, 0);
            if (skipRows_ != 0) m_.PixelStorei(GL_PACK_SKIP_ROWS, 0);
            if (skipPixels_ != 0) m_.PixelStorei(GL_PACK_SKIP_PIXELS, 0);
        }
        if (alignment_ != 4) m_.PixelStorei(GL_PACK_ALIGNMENT, 4);
    }
    ~SavedPackState() {
        if (alignment_ != 4) m_.PixelStorei(GL_PACK_ALIGNMENT, alignment_);
        if (!gles3_) {
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer_));
            return;
        }
        if (skipPixels_ != 0) m_.PixelStorei(GL_PACK_SKIP_PIXELS, skipPixels_);
        if (skipRows_ != 0) m_.PixelStorei(GL_PACK_SKIP_ROWS, skipRows_);
        if (rowLength_ != 0) m_.PixelStorei(GL_PACK_ROW_LENGTH, rowLength_);
        if (packBuffer_ != 0) m_.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer_));
        if (readBuffer_ != GL_BACK) m_.ReadBuffer(GLenum(readBuffer_));
        if (framebuffer_ != 0) m_.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(framebuffer_));
    }
    SavedPackState(const SavedPackState &) = delete;
    SavedPackState &operator=(const SavedPackState &) = delete;

private:
    const Mesa &m_;
    bool gles3_;
    GLint alignment_ = 4, framebuffer_ = 0, readBuffer_ = GL_BACK, packBuffer_ = 0;
    GLint rowLength_ = 0, skipRows_ = 0, skipPixels_ = 0;
};

std::uint16_t To565(std::uint32_t argb) {
    return std::uint16_t(((argb >> 8) & 0xf800) | ((argb >> 5) & 0x07e0) | ((argb >> 3) & 0x001f));
}

}  // namespace

bool ReadFrame(Context &c, Surface &s) {
    const Mesa &m = *GetMesa();
    if (c.glesMajor == 0) c.glesMajor = GlesMajor(m);
    const auto target = orbemu::Describe(s.renderTarget);
    if (!target || !target->cpu) return false;
    // GL_BGRA_EXT with unsigned bytes is A8R8G8B8 in memory; every GLES 2
    // implementation here has GL_EXT_read_format_bgra (Mesa does).
    thread_local std::vector<std::uint32_t> rows;
    rows.resize(std::size_t(s.width) * s.height);
    {
        SavedPackState saved(m, c.glesMajor >= 3);
        m.ReadPixels(0, 0, GLsizei(s.width), GLsizei(s.height), GL_BGRA_EXT, GL_UNSIGNED_BYTE, rows.data());
    }
    auto *out = static_cast<std::uint8_t *>(target->cpu);
    for (unsigned y = 0; y < s.height; ++y) {  // GL's first row is the bottom one
        const std::uint32_t *from = rows.data() + std::size_t(s.height - 1 - y) * s.width;
        std::uint8_t *to = out + std::size_t(y) * target->stride;
        if (s.display->format == kwvSURF_R5G6B5) {
            auto *pixels = reinterpret_cast<std::uint16_t *>(to);
            for (unsigned x = 0; x < s.width; ++x) pixels[x] = To565(from[x]);
        } else {
            std::memcpy(to, from, std::size_t(s.width) * 4);
        }
    }
    return true;
}

}  // namespace emuegl

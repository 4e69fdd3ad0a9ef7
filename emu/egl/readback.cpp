#include "readback.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orb_emu.h"

namespace emuegl {
namespace {

// Desktop OpenGL's names that the GLES headers lack.
constexpr GLenum kMapColor = 0x0D10, kRedScale = 0x0D14, kRedBias = 0x0D15, kGreenScale = 0x0D18, kGreenBias = 0x0D19,
                 kBlueScale = 0x0D1A, kBlueBias = 0x0D1B, kAlphaScale = 0x0D1C, kAlphaBias = 0x0D1D;
constexpr GLenum kPackInvert = 0x8758;  // GL_MESA_pack_invert's
constexpr GLenum kContextFlags = 0x821E, kContextProfileMask = 0x9126;
constexpr GLint kForwardCompatibleBit = 0x1, kCompatibilityProfileBit = 0x2;

bool HasExtension(const Mesa &m, const GlKind &k, const char *name) {
    if (k.major < 3) {  // GLES 2 and old desktop GL: one string
        const char *all = reinterpret_cast<const char *>(m.GetString(GL_EXTENSIONS));
        return all && std::strstr(all, name);
    }
    GLint count = 0;
    m.GetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const char *e = reinterpret_cast<const char *>(m.GetStringi(GL_EXTENSIONS, GLuint(i)));
        if (e && std::strcmp(e, name) == 0) return true;
    }
    return false;
}

// The context's API and version ("OpenGL ES 3.2 Mesa ..." or "4.5 (Core
// Profile) Mesa ..."), and whether it has the fixed pipeline's pixel
// transfer: a desktop context of a compatibility profile, or before
// profiles one not forward-compatible.
GlKind KindOf(const Mesa &m) {
    GlKind k;
    k.known = true;
    const char *version = reinterpret_cast<const char *>(m.GetString(GL_VERSION));
    k.desktop = version && std::strncmp(version, "OpenGL ES", 9) != 0;
    const char *digits = version ? std::strpbrk(version, "0123456789") : nullptr;
    k.major = digits ? std::atoi(digits) : 2;
    const int minor = digits && std::strchr(digits, '.') ? std::atoi(std::strchr(digits, '.') + 1) : 0;
    if (k.desktop) {
        GLint bits = 0;
        if (k.major > 3 || (k.major == 3 && minor >= 2)) {
            m.GetIntegerv(kContextProfileMask, &bits);
            k.compatibility = bits & kCompatibilityProfileBit;
        } else if (k.major == 3) {
            m.GetIntegerv(kContextFlags, &bits);
            k.compatibility = !(bits & kForwardCompatibleBit);
        } else {
            k.compatibility = true;
        }
        k.packInvert = HasExtension(m, k, "GL_MESA_pack_invert");
    }
    return k;
}

// A pixel-store (or, with `transfer`, pixel-transfer) setting that the read
// needs at a value of its own.
struct Setting {
    GLenum name;
    GLfloat value;
    bool transfer = false;
};
constexpr Setting kAlignment[] = {{GL_PACK_ALIGNMENT, 4}};
constexpr Setting kRows[] = {{GL_PACK_ROW_LENGTH, 0}, {GL_PACK_SKIP_ROWS, 0}, {GL_PACK_SKIP_PIXELS, 0}};
constexpr Setting kInverted[] = {{kPackInvert, 0}};
constexpr Setting kPixelTransfer[] = {
    {kMapColor, 0, true},   {kRedScale, 1, true},   {kGreenScale, 1, true}, {kBlueScale, 1, true},
    {kAlphaScale, 1, true}, {kRedBias, 0, true},    {kGreenBias, 0, true},  {kBlueBias, 0, true},
    {kAlphaBias, 0, true},
};

// The program's state that the read changes, taken before and put back:
// the read framebuffer and (GL 3 / GLES 3) its read buffer and the
// pixel-pack buffer, and the pack and pixel-transfer settings its GL has.
class SavedReadState {
public:
    SavedReadState(const Mesa &m, const GlKind &k) : m_(m), separateRead_(k.major >= 3) {
        if (!separateRead_) {
            m_.GetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_FRAMEBUFFER, 0);
        } else {
            m_.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &framebuffer_);
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            // Of framebuffer 0 now; a pbuffer's front and back are one buffer.
            m_.GetIntegerv(GL_READ_BUFFER, &readBuffer_);
            m_.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer_);
            if (readBuffer_ != GL_BACK) m_.ReadBuffer(GL_BACK);
            if (packBuffer_ != 0) m_.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
        Take(kAlignment);
        if (k.desktop || k.major >= 3) Take(kRows);
        if (k.packInvert) Take(kInverted);
        if (k.compatibility) Take(kPixelTransfer);
    }
    ~SavedReadState() {
        for (std::size_t i = taken_; i-- > 0;) Set(saved_[i]);
        if (!separateRead_) {
            if (framebuffer_ != 0) m_.BindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer_));
            return;
        }
        if (packBuffer_ != 0) m_.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer_));
        if (readBuffer_ != GL_BACK) m_.ReadBuffer(GLenum(readBuffer_));
        if (framebuffer_ != 0) m_.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(framebuffer_));
    }
    SavedReadState(const SavedReadState &) = delete;
    SavedReadState &operator=(const SavedReadState &) = delete;

private:
    template <std::size_t N>
    void Take(const Setting (&settings)[N]) {
        for (const Setting &s : settings) {
            GLfloat now = s.value;
            m_.GetFloatv(s.name, &now);
            if (now == s.value) continue;
            saved_[taken_++] = {s.name, now, s.transfer};
            Set(s);
        }
    }
    void Set(const Setting &s) const {
        if (s.transfer) {
            m_.PixelTransferf(s.name, s.value);
        } else {
            m_.PixelStorei(s.name, GLint(s.value));
        }
    }

    const Mesa &m_;
    bool separateRead_;
    GLint framebuffer_ = 0, readBuffer_ = GL_BACK, packBuffer_ = 0;
    static constexpr std::size_t kSettings =
        std::size(kAlignment) + std::size(kRows) + std::size(kInverted) + std::size(kPixelTransfer);
    std::array<Setting, kSettings> saved_;
    std::size_t taken_ = 0;
};

std::uint16_t To565(std::uint32_t argb) {
    return std::uint16_t(((argb >> 8) & 0xf800) | ((argb >> 5) & 0x07e0) | ((argb >> 3) & 0x001f));
}

}  // namespace

bool ReadFrame(Context &c, Surface &s) {
    const Mesa &m = *GetMesa();
    if (!c.gl.known) c.gl = KindOf(m);
    const auto target = orbemu::Describe(s.renderTarget);
    if (!target || !target->cpu) return false;
    // GL_BGRA_EXT with unsigned bytes is A8R8G8B8 in memory; desktop GL has
    // it, and every GLES 2 implementation here GL_EXT_read_format_bgra
    // (Mesa does).
    thread_local std::vector<std::uint32_t> rows;
    rows.resize(std::size_t(s.width) * s.height);
    {
        SavedReadState saved(m, c.gl);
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

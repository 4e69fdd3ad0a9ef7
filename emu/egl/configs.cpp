/*
 * Turns Mesa's configs into the ones a display offers, and answers choices and queries about them.
 * ConfigsFor filters Mesa's list once for a screen depth; ChooseConfigs then splits a request into
 * attributes Mesa matches and attributes OwnCriteria tests, and keeps the configs that pass both.
 * ConfigAttribute overrides the values that belong to the window system and passes the rest to
 * Mesa, and OwnCriteria matches through it, so choosing and querying agree. The code uses
 * GetMesa() without a null test, so Mesa has to be loaded first.
 */
#include "configs.h"

#include "extensions.h"
#include "pixmaps.h"

namespace emuegl {
namespace {

constexpr EGLint kTrueColor = 4;  // X's visual class
// The platform has no vertical blank: any interval is taken, and none waits.
constexpr EGLint kMinSwapInterval = 0, kMaxSwapInterval = 1;
// Claimed for each config, whatever Mesa says of it: Mesa's own surface type is consulted just for
// the pbuffer bit.
constexpr EGLint kSurfaceTypes = EGL_WINDOW_BIT | EGL_PIXMAP_BIT | EGL_PBUFFER_BIT;

// A failed query reads as 0, which Fits then rejects for a colour size, buffer type or bit mask it
// needs.
EGLint MesaAttribute(EGLConfig config, EGLint attribute) {
    EGLint value = 0;
    const Mesa *m = GetMesa();
    if (!m->GetConfigAttrib(m->display, config, attribute, &value)) return 0;
    return value;
}

// Depth 16 asks for 5-6-5 without alpha; any other depth is treated as 8-8-8, with 0 or 8 bits of
// alpha.
bool Fits(EGLConfig config, int depth) {
    const EGLint red = MesaAttribute(config, EGL_RED_SIZE), green = MesaAttribute(config, EGL_GREEN_SIZE),
                 blue = MesaAttribute(config, EGL_BLUE_SIZE), alpha = MesaAttribute(config, EGL_ALPHA_SIZE);
    const bool colours = depth == 16 ? red == 5 && green == 6 && blue == 5 && alpha == 0
                                     : red == 8 && green == 8 && blue == 8 && (alpha == 0 || alpha == 8);
    return colours && MesaAttribute(config, EGL_COLOR_BUFFER_TYPE) == EGL_RGB_BUFFER &&
           (MesaAttribute(config, EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) &&
           (MesaAttribute(config, EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES2_BIT);
}

// Null for a Mesa config that Fits turned away, which ChooseConfigs uses to drop matches the
// display does not offer.
const Config *Ours(const Display &d, EGLConfig mesa) {
    for (auto &c : d.configs)
        if (c->mesa == mesa) return c.get();
    return nullptr;
}

// What this platform decides itself; the rest Mesa matches.
struct OwnCriteria {
    // EGL's own default when a request does not name a surface type.
    EGLint surfaceType = EGL_WINDOW_BIT;
    EGLint visualType = EGL_DONT_CARE;
    EGLint nativeRenderable = EGL_DONT_CARE;
    EGLint minSwap = EGL_DONT_CARE, maxSwap = EGL_DONT_CARE;
    EGLint configId = EGL_DONT_CARE;
    std::optional<kweSURF_FORMAT> pixmapFormat;  // EGL_MATCH_NATIVE_PIXMAP's

    bool Met(const Display &d, const Config &c) const {
        EGLint value = 0;
        // `value` is scratch space shared by the calls; each call fills it before comparing.
        auto exactly = [&](EGLint wanted, EGLint attribute) {
            return wanted == EGL_DONT_CARE || (ConfigAttribute(d, c, attribute, value) && value == wanted);
        };
        // The request passes if it has no bit outside kSurfaceTypes. Window and pbuffer, 4 | 1,
        // leave nothing after the mask; an extra bit such as 0x200 remains and rules out every
        // config.
        return (surfaceType == EGL_DONT_CARE || (surfaceType & ~kSurfaceTypes) == 0) &&
               exactly(visualType, EGL_NATIVE_VISUAL_TYPE) && exactly(nativeRenderable, EGL_NATIVE_RENDERABLE) &&
               exactly(minSwap, EGL_MIN_SWAP_INTERVAL) && exactly(maxSwap, EGL_MAX_SWAP_INTERVAL) &&
               (!pixmapFormat || ConfigMatches(c, *pixmapFormat));
    }
};

}  // namespace

// The first call asks for the number, the second fills the list and updates `count` to what was
// written. Each Config is allocated on its own, so the raw pointers handed out by ChooseConfigs
// stay good when the vector is moved, for as long as the display keeps its configs.
std::vector<std::unique_ptr<Config>> ConfigsFor(int depth) {
    const Mesa *m = GetMesa();
    EGLint count = 0;
    m->GetConfigs(m->display, nullptr, 0, &count);
    std::vector<EGLConfig> all(std::size_t(count > 0 ? count : 0));
    if (!all.empty()) m->GetConfigs(m->display, all.data(), count, &count);
    std::vector<std::unique_ptr<Config>> configs;
    for (EGLint i = 0; i < count; ++i)
        if (Fits(all[std::size_t(i)], depth))
            configs.push_back(std::make_unique<Config>(Config{all[std::size_t(i)], MesaAttribute(all[std::size_t(i)], EGL_CONFIG_ID)}));
    return configs;
}

// A null list is an empty one, leaving the defaults. No match is a success with an empty vector;
// nullopt is kept for errors, and `error` is written just then.
std::optional<std::vector<const Config *>> ChooseConfigs(const Display &d, const EGLint *attributes, EGLint &error) {
    OwnCriteria own;
    std::vector<EGLint> forMesa;
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2) {
        switch (a[0]) {
            case EGL_SURFACE_TYPE: own.surfaceType = a[1]; break;
            case EGL_NATIVE_VISUAL_TYPE: own.visualType = a[1]; break;
            case EGL_NATIVE_RENDERABLE: own.nativeRenderable = a[1]; break;
            case EGL_MIN_SWAP_INTERVAL: own.minSwap = a[1]; break;
            case EGL_MAX_SWAP_INTERVAL: own.maxSwap = a[1]; break;
            case EGL_CONFIG_ID: own.configId = a[1]; break;
            case EGL_NATIVE_VISUAL_ID: break;  // ignored, as EGL says
            case EGL_RENDERABLE_TYPE:
            case EGL_CONFORMANT:
                // A bit for an API the library does not serve can match nothing, so the answer is
                // an empty list without asking Mesa, whose own configs might claim that bit.
                if (a[1] != EGL_DONT_CARE && (a[1] & ~RenderableApis()) != 0) return std::vector<const Config *>{};
                forMesa.insert(forMesa.end(), {a[0], a[1]});
                break;
            case EGL_MATCH_NATIVE_PIXMAP:
                if (a[1] == EGL_NONE) break;
                own.pixmapFormat = PixmapFormat(d, Pixmap(a[1]));
                if (!own.pixmapFormat) {
                    error = EGL_BAD_NATIVE_PIXMAP;
                    return std::nullopt;
                }
                break;
            // Attributes not handled above go to Mesa unchanged, which also leaves it to refuse
            // unknown ones.
            default: forMesa.insert(forMesa.end(), {a[0], a[1]});
        }
    }
    if (own.configId != EGL_DONT_CARE) {  // every other attribute ignored
        for (auto &c : d.configs)
            if (c->id == own.configId) return std::vector<const Config *>{c.get()};
        return std::vector<const Config *>{};
    }
    // The caller's surface type was held back above, so this is the one Mesa sees. Left out, EGL's
    // default would ask for window configs, while the configs here are picked for their pbuffer
    // support.
    forMesa.insert(forMesa.end(), {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE});
    const Mesa *m = GetMesa();
    EGLint count = 0;
    if (!m->ChooseConfig(m->display, forMesa.data(), nullptr, 0, &count)) {
        // Read straight away, since another Mesa call would replace the error.
        error = m->GetError();
        return std::nullopt;
    }
    std::vector<EGLConfig> matched(std::size_t(count > 0 ? count : 0));
    if (!matched.empty() && !m->ChooseConfig(m->display, forMesa.data(), matched.data(), count, &count)) {
        error = m->GetError();
        return std::nullopt;
    }
    std::vector<const Config *> chosen;
    // Filtering keeps Mesa's order, so its best match still comes first.
    for (EGLint i = 0; i < count; ++i)
        if (const Config *c = Ours(d, matched[std::size_t(i)]); c && own.Met(d, *c)) chosen.push_back(c);
    return chosen;
}

// The cases answered here are facts of the display or of this platform and never reach Mesa. On
// false the error is still in Mesa for the caller to fetch.
bool ConfigAttribute(const Display &d, const Config &c, EGLint attribute, EGLint &value) {
    switch (attribute) {
        case EGL_SURFACE_TYPE: value = kSurfaceTypes; return true;
        case EGL_NATIVE_VISUAL_ID: value = d.visualId; return true;
        case EGL_NATIVE_VISUAL_TYPE: value = kTrueColor; return true;
        case EGL_NATIVE_RENDERABLE: value = EGL_TRUE; return true;
        case EGL_MIN_SWAP_INTERVAL: value = kMinSwapInterval; return true;
        case EGL_MAX_SWAP_INTERVAL: value = kMaxSwapInterval; return true;
        case EGL_CONFIG_ID: value = c.id; return true;
    }
    const Mesa *m = GetMesa();
    if (!m->GetConfigAttrib(m->display, c.mesa, attribute, &value)) return false;
    // Mesa's claims, less any API eglBindAPI does not take.
    if (attribute == EGL_RENDERABLE_TYPE || attribute == EGL_CONFORMANT) value &= RenderableApis();
    return true;
}

}  // namespace emuegl

// The configs a display offers: Mesa's surfaceless ones whose colour
// buffer fits the screen (8-8-8, with alpha and without, on a screen of
// depth 24 or 32; 5-6-5 on one of depth 16) and that render GLES 2, each
// also a window config of the screen's root visual and a pixmap config
// (EGL_MATCH_NATIVE_PIXMAP chooses those whose colour buffer a pixmap's
// format holds, pixmaps.h).  Each claims the client APIs Mesa's config
// claims that the library serves (extensions.h).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "records.h"

namespace emuegl {

std::vector<std::unique_ptr<Config>> ConfigsFor(int depth);

// The configs that match `attributes`, best first, as eglChooseConfig
// orders them; nullopt with `error` set for a bad list.
std::optional<std::vector<const Config *>> ChooseConfigs(const Display &d, const EGLint *attributes, EGLint &error);

// A config's attribute as this platform has it; false for an unknown one.
bool ConfigAttribute(const Display &d, const Config &c, EGLint attribute, EGLint &value);

}  // namespace emuegl

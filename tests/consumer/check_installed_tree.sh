#!/usr/bin/env bash
# Checks an installed tree of libORB_egl as an integrator meets it:
#   check_installed_tree.sh PREFIX HAL_LIBDIR WORKDIR
# PREFIX holds exactly the library, the headers and the consumer files; the
# library carries no RUNPATH; a small C program builds against it through
# find_package(ORB_egl), through its pkg-config file and by the README's
# link line, and runs (with the library and the HAL, HAL_LIBDIR, on the
# loader's path, as a board has them in its library folders).  WORKDIR is
# made anew for the consumer's build.
set -euo pipefail
prefix=$(realpath "$1") hal=$(realpath "$2") work=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "check_installed_tree: $*" >&2; exit 1; }

libdir=$(dirname "$(find "$prefix" -name libORB_egl.so -print -quit)")
[ -f "$libdir/libORB_egl.so" ] || fail "no libORB_egl.so under $prefix"
rel=${libdir#"$prefix"/}
expected=$(printf '%s\n' "$rel/libORB_egl.so" "$rel/pkgconfig/ORB_egl.pc" \
  "$rel/cmake/ORB_egl/ORB_eglConfig.cmake" "$rel/cmake/ORB_egl/ORB_eglConfigVersion.cmake" \
  "$rel/cmake/ORB_egl/ORB_eglTargets.cmake" \
  include/ORB_egl/kw_display.h include/ORB_egl/kw_hal.h include/ORB_egl/kw_os.h \
  include/ORB_egl/kw_os_event.h include/ORB_egl/kw_os_pixmap.h include/ORB_egl/kw_types.h | sort)
# The export file of the build type (ORB_eglTargets-relwithdebinfo.cmake ...)
# is the one file whose name depends on the build.
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' |
  grep -v "^$rel/cmake/ORB_egl/ORB_eglTargets-[a-z]*\.cmake$" | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$installed") || true)"
if readelf -d "$libdir/libORB_egl.so" | grep -qE '\((RUNPATH|RPATH)\)'; then
  fail "the installed library carries a search path: $(readelf -d "$libdir/libORB_egl.so" | grep PATH)"
fi

rm -rf "$work"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The linker looks for the library's own dependencies too: the HAL.
link_hal="-Wl,-rpath-link,$hal"
cmake -S "$here" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXE_LINKER_FLAGS="$link_hal" >/dev/null
cmake --build "$work" >/dev/null
# shellcheck disable=SC2046
cc -o "$work/consumer_link_line" "$here/consumer.c" $(pkg-config --cflags --libs ORB_egl) "$link_hal"
for program in consumer_find_package consumer_pkg_config consumer_link_line; do
  LD_LIBRARY_PATH="$libdir:$hal" "$work/$program" || fail "$program failed"
done
echo "installed tree $prefix: files, no RUNPATH, consumers built and run"

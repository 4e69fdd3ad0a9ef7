#!/usr/bin/env bash
# An armhf program on the emulated platform, started by orb_info_launcher:
# run_program.sh ROOT ARMHF_BUILD PROGRAM [ARGS...].  It runs under qemu-arm
# with the armhf root (-L) for the files it opens by absolute path, the armhf
# emulated DRM device preloaded in place of the native one the launcher
# names, and the armhf emulated EGL library and the root's libraries first
# on its loader's path.  Nothing of this process's loader path or preloads
# reaches it.  Softpipe renders unless GALLIUM_DRIVER says otherwise: under
# qemu it runs about four times llvmpipe's speed.
set -euo pipefail
root=$1 build=$2 program=$3
shift 3
# A bare name is one of the root's programs (Debian names some by triplet).
if [[ $program != */* ]]; then
  for candidate in "$root/usr/bin/$program" "$root/usr/bin/$program.arm-linux-gnueabihf"; do
    if [ -x "$candidate" ]; then program=$candidate; break; fi
  done
fi
exec env -u LD_PRELOAD -u LD_LIBRARY_PATH qemu-arm -L "$root" \
  -E "LD_PRELOAD=$build/emu/drm/libORBemu_drm.so" \
  -E "LD_LIBRARY_PATH=$build/emu/egl/lib:$root/usr/lib/arm-linux-gnueabihf" \
  -E "GALLIUM_DRIVER=${GALLIUM_DRIVER:-softpipe}" \
  "$program" "$@"

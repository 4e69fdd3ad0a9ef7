# The cross build's real programs: the suite's own GLES program built for
# the target, and es2gears and glmark2 from the target's root (./run makes it
# under build/, from Debian's packages), run under the emulator on the native
# emulated X server.
pkg_check_modules(APP_GLES REQUIRED IMPORTED_TARGET glesv2)
add_executable(orb_app_egl_program egl_program.cpp)
target_link_libraries(orb_app_egl_program PRIVATE orb_emu_egl PkgConfig::APP_GLES PkgConfig::X11)

# `cpack` (./run package, from the armhf build): a Debian package of the
# installed files, for the target's architecture.  Its dependencies on the
# X libraries and libdrm come from dpkg-shlibdeps; the board's HAL libORB is
# no Debian package, so it is left out of them (the README names it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME liborb-egl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "libORB_egl maintainers <libORB_egl@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
include(CPack)

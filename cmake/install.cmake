# What `cmake --install` puts on the target, and nothing more: libORB_egl.so
# in the library folder (its one name, which is also its SONAME: the driver's
# EGL library loads that file), the public headers of hal/inc/ in one
# include folder, and the files consumers find it by (pkg-config and a CMake
# package).  The emulated platform, the tests and the tools are not
# installed; the installed library carries no RUNPATH.  The files fall in
# the components the Debian packages split them into: orb_runtime (the
# library) and orb_dev (what a program is built against).
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  # The target's multiarch library folder, where its Debian libraries lie
  # (GNUInstallDirs chooses it for native builds only).
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORB_EGL_INCLUDE_SUBDIR ORB_egl)
set(ORB_EGL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ORB_egl)

set_target_properties(ORB_egl PROPERTIES INSTALL_RPATH "")
target_include_directories(ORB_egl INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${ORB_EGL_INCLUDE_SUBDIR}>)

install(TARGETS ORB_egl EXPORT ORB_eglTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP COMPONENT orb_runtime)
file(GLOB orb_public_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hal/inc/*.h)
install(FILES ${orb_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ORB_EGL_INCLUDE_SUBDIR}
  COMPONENT orb_dev)

install(EXPORT ORB_eglTargets NAMESPACE ORB_egl:: DESTINATION ${ORB_EGL_CMAKE_DIR} COMPONENT orb_dev)
configure_package_config_file(cmake/ORB_eglConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ORB_eglConfig.cmake
  INSTALL_DESTINATION ${ORB_EGL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ORB_eglConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ORB_eglConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ORB_eglConfigVersion.cmake
  DESTINATION ${ORB_EGL_CMAKE_DIR} COMPONENT orb_dev)

# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH ORB_EGL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/ORB_egl.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ORB_egl.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ORB_egl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT orb_dev)

# The emulated HAL, for a stand-in of a board's installed HAL (the board
# build check of ./run test): only `cmake --install --component
# orb_emulated_hal` installs it.
if(TARGET ORB)
  install(TARGETS ORB LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT orb_emulated_hal EXCLUDE_FROM_ALL)
endif()

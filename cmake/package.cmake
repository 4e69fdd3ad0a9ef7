# `cpack` (./run package, from the armhf build): the Debian packages of the
# installed files, split as Debian splits a library, for the target's
# architecture:
#   liborb-egl          the library alone, stripped (named after its SONAME,
#                       libORB_egl.so, which carries no version)
#   liborb-egl-dev      headers, pkg-config file and CMake package, for
#                       exactly that version of liborb-egl
#   liborb-egl-dbg      the debug information of the library (and of the
#                       tools), found by build id under /usr/lib/debug
#   liborb-egl-tools    orb-egl-info, where the build has it
# Their dependencies on the X libraries and libdrm come from dpkg-shlibdeps;
# the board's HAL libORB is no Debian package, so it is left out of them
# (the README names it).
set(ORB_PACKAGE_MAINTAINER "libORB_egl maintainers <orb-egl@example.org>" CACHE STRING
  "Maintainer of the Debian packages: name <address>")
set(ORB_PACKAGE_HOMEPAGE "https://example.org/orb-egl/" CACHE STRING "Homepage of the Debian packages")
set(ORB_PACKAGE_COPYRIGHT "libORB_egl developers" CACHE STRING "Copyright holder named in the packages")
set(ORB_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages (VERSION-REVISION)")

set(ORB_PACKAGE_SOURCE liborb-egl)
set(ORB_PACKAGE_VERSION ${PROJECT_VERSION}-${ORB_PACKAGE_REVISION})
set(orb_packages orb_runtime orb_dev orb_dbg)
set(orb_debug_objects ORB_egl)
if(TARGET orb-egl-info)
  list(APPEND orb_packages orb_tools)
  list(APPEND orb_debug_objects orb-egl-info)
endif()

# The date of the changelog entry: the commit's, so that a package made
# again from the same sources is the same.
execute_process(COMMAND git log -1 --format=%cD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE ORB_PACKAGE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE date_rc)
if(NOT date_rc EQUAL 0 OR ORB_PACKAGE_DATE STREQUAL "")
  string(TIMESTAMP ORB_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
string(REGEX MATCH "[12][0-9][0-9][0-9]" ORB_PACKAGE_YEAR "${ORB_PACKAGE_DATE}")

# What Debian puts in every package's /usr/share/doc/PACKAGE: the copyright
# file and the Debian changelog, compressed as dpkg expects (gzip -9n, no
# name or time in its header).  Packages only: a plain install has neither.
set(orb_debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(cmake/debian/copyright.in ${orb_debian_dir}/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${orb_debian_dir}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${orb_debian_dir}/changelog.Debian
                OUTPUT_FILE ${orb_debian_dir}/changelog.Debian.gz RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the Debian changelog")
endif()

set(CPACK_DEBIAN_ORB_RUNTIME_PACKAGE_NAME ${ORB_PACKAGE_SOURCE})
set(CPACK_DEBIAN_ORB_DEV_PACKAGE_NAME ${ORB_PACKAGE_SOURCE}-dev)
set(CPACK_DEBIAN_ORB_DBG_PACKAGE_NAME ${ORB_PACKAGE_SOURCE}-dbg)
set(CPACK_DEBIAN_ORB_TOOLS_PACKAGE_NAME ${ORB_PACKAGE_SOURCE}-tools)
foreach(component IN LISTS orb_packages)
  string(TOUPPER ${component} upper)
  install(FILES ${orb_debian_dir}/copyright ${orb_debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The packages' objects are stripped (CPACK_STRIP_FILES); their debug
# information comes from the build's own, unstripped ones, filed by the
# build id that the linker writes into both.
foreach(target IN LISTS orb_debug_objects)
  target_link_options(${target} PRIVATE LINKER:--build-id)
  install(CODE "set(ORB_ELF \"$<TARGET_FILE:${target}>\")
    set(ORB_OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(ORB_READELF \"${CMAKE_READELF}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/debian/debug_info.cmake\")"
    COMPONENT orb_dbg EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${orb_packages})
set(CPACK_PACKAGE_NAME ${ORB_PACKAGE_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORB_PACKAGE_REVISION})
# Empty, so that each package's description begins with its own summary
# (CPack puts this one in front of every component's otherwise).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${ORB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORB_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_STRIP_FILES ON)

# The runtime package's symbols file, written by cpack from the build's
# library and cmake/debian/symbols (cmake/debian/symbols.cmake),
# so that a package built against the library depends on a version that
# has every symbol it uses.
set(orb_symbols ${orb_debian_dir}/symbols)
file(GENERATE OUTPUT ${orb_debian_dir}/make_symbols.cmake CONTENT
  "set(ORB_LIBRARY \"$<TARGET_FILE:ORB_egl>\")
set(ORB_SYMBOLS_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/debian/symbols\")
set(ORB_SYMBOLS \"${orb_symbols}\")
set(ORB_VERSION ${PROJECT_VERSION})
set(ORB_NM \"${CMAKE_NM}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/debian/symbols.cmake\")
")
set(CPACK_PRE_BUILD_SCRIPTS ${orb_debian_dir}/make_symbols.cmake)

set(orb_summary "X11 window-system backend of a GPU driver's EGL stack")
set(orb_about
  "libORB_egl.so is the library the driver's EGL library loads for the X\n"
  "display, native windows and pixmaps, input events and the presentation\n"
  "of rendered frames, over the X server's XFree86-DRI and zelext extensions\n"
  "and the kernel's DRM device.  It needs the driver's HAL libORB.so, which\n"
  "comes with the GPU driver.\n")
string(CONCAT CPACK_DEBIAN_ORB_RUNTIME_DESCRIPTION "${orb_summary}\n" ${orb_about})
set(CPACK_DEBIAN_ORB_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ORB_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers ${orb_symbols})
set(CPACK_DEBIAN_ORB_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

string(CONCAT CPACK_DEBIAN_ORB_DEV_DESCRIPTION "${orb_summary} - development files\n" ${orb_about}
  "\nThis package holds the public headers, the pkg-config file ORB_egl.pc\n"
  "and the CMake package ORB_egl.\n")
set(CPACK_DEBIAN_ORB_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_ORB_DEV_DEPENDS orb_runtime)

string(CONCAT CPACK_DEBIAN_ORB_DBG_DESCRIPTION "${orb_summary} - debug information\n" ${orb_about}
  "\nThis package holds the debug information of libORB_egl.so and of the\n"
  "tools, which debuggers find by the build id of each.\n")
set(CPACK_DEBIAN_ORB_DBG_PACKAGE_SECTION debug)
set(CPACK_COMPONENT_ORB_DBG_DEPENDS orb_runtime)

string(CONCAT CPACK_DEBIAN_ORB_TOOLS_DESCRIPTION "${orb_summary} - tools\n" ${orb_about}
  "\nThis package holds orb-egl-info.\n")
set(CPACK_DEBIAN_ORB_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_ORB_TOOLS_DEPENDS orb_runtime)
# Dependencies between the packages name their exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

include(CPack)

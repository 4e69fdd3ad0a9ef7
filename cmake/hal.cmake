# orb_hal: the HAL library libORB that the backend links.
#
# ORB_HAL=emulated: the software libORB.so of emu/hal, built here.
# ORB_HAL=system: the board's libORB, already installed: the library under
# ORB_HAL_PREFIX when that is given; else the HAL's pkg-config file "ORB"
# when it has one, or the library in the usual places (in a cross build,
# inside the sysroot, as every search is).  The backend declares the HAL
# operations it calls itself (hal/inc/kw_hal.h), so no HAL header is needed.
if(ORB_HAL STREQUAL "emulated")
  add_library(orb_hal ALIAS ORB)
  return()
endif()

set(ORB_HAL_PREFIX "" CACHE PATH "Where the board's HAL is installed (its lib/ holds libORB.so); empty: its pkg-config file or the usual places")
if(NOT ORB_HAL_PREFIX)
  pkg_check_modules(ORB_HAL QUIET IMPORTED_TARGET GLOBAL ORB)
  if(ORB_HAL_FOUND)
    add_library(orb_hal ALIAS PkgConfig::ORB_HAL)
    message(STATUS "HAL: the board's libORB, from its pkg-config file (${ORB_HAL_LINK_LIBRARIES})")
    return()
  endif()
endif()

set(hal_hints)
if(ORB_HAL_PREFIX)
  set(hal_hints HINTS ${ORB_HAL_PREFIX} PATH_SUFFIXES lib lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
endif()
find_library(ORB_HAL_LIBRARY NAMES ORB ${hal_hints} NO_CACHE)
if(NOT ORB_HAL_LIBRARY)
  if(ORB_HAL_PREFIX)
    set(searched "under ${ORB_HAL_PREFIX} (lib/ or lib/${CMAKE_LIBRARY_ARCHITECTURE}/)")
  else()
    set(searched "by pkg-config (ORB.pc) or in the usual library folders")
  endif()
  message(FATAL_ERROR "ORB_HAL=system: no libORB.so found ${searched}; set ORB_HAL_PREFIX "
                      "to the folder the board's HAL is installed under")
endif()
add_library(orb_hal SHARED IMPORTED GLOBAL)
set_target_properties(orb_hal PROPERTIES IMPORTED_LOCATION ${ORB_HAL_LIBRARY})
message(STATUS "HAL: the board's libORB, ${ORB_HAL_LIBRARY}")

# The same real-program tests with armhf clients, where ./run test names an
# armhf build and its root: es2gears on every platform, a short glmark2 run
# and the suite's own GLES program built for armhf, each under qemu-arm on
# the native emulated X server (tools/armhf/run_program.sh, as ./run app
# --armhf runs them).
set(ORB_ARMHF_BUILD "" CACHE PATH "an armhf build whose programs the app tests run too")
set(ORB_ARMHF_ROOT "" CACHE PATH "the armhf root of Mesa, es2gears and glmark2 for those tests")
if(NOT ORB_ARMHF_BUILD OR NOT ORB_ARMHF_ROOT)
  return()
endif()
add_executable(orb_armhf_app_tests app_test.cpp)
target_link_libraries(orb_armhf_app_tests PRIVATE orb_test_support PkgConfig::X11)
add_dependencies(orb_armhf_app_tests orb_info_launcher orb_app_quitting_program)
get_target_property(orb_app_definitions orb_app_tests COMPILE_DEFINITIONS)
list(FILTER orb_app_definitions EXCLUDE REGEX "^ORB_(ES2GEARS|GLMARK2|EGL_PROGRAM)=")
target_compile_definitions(orb_armhf_app_tests PRIVATE ${orb_app_definitions}
  ORB_ARMHF_RUNNER="${CMAKE_SOURCE_DIR}/tools/armhf/run_program.sh"
  ORB_ARMHF_ROOT="${ORB_ARMHF_ROOT}"
  ORB_ARMHF_BUILD="${ORB_ARMHF_BUILD}"
  ORB_ES2GEARS="es2gears_x11"
  ORB_GLMARK2="glmark2-es2"
  ORB_EGL_PROGRAM="${ORB_ARMHF_BUILD}/tests/apps/orb_app_egl_program")
gtest_discover_tests(orb_armhf_app_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_PREFIX "Armhf."
  TEST_FILTER "RealPrograms.Es2gearsFramesAreOnTheScreenOnEveryPlatformAndCtrlCStopsIt:RealPrograms.AShortGlmark2RunIsRightOnEveryPlatform:RealPrograms.OurOwnProgramTwoWindowsDestroyedWhileCurrentAndTerminateAfterTheClose"
  PROPERTIES ENVIRONMENT "ORB_TEST_TIMEOUT=240")

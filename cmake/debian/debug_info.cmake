# Run by `cmake --install` for the debug package: puts the debug information
# of ORB_ELF (an unstripped object of the build) in
# lib/debug/.build-id/XX/YYYY.debug below the prefix, the file debuggers
# look up by the object's build id XXYYYY.  ORB_OBJCOPY and ORB_READELF are
# the target's binutils.
execute_process(COMMAND ${ORB_READELF} -n ${ORB_ELF} OUTPUT_VARIABLE notes RESULT_VARIABLE rc
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${ORB_ELF} has no build id to file its debug information under ${errors}")
endif()
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(file "${dir}/${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${dir}")
message(STATUS "Installing: ${file}")
execute_process(COMMAND ${ORB_OBJCOPY} --only-keep-debug --compress-debug-sections ${ORB_ELF} ${file}
                RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not take the debug information of ${ORB_ELF}: ${errors}")
endif()
file(CHMOD "${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")

# Run by cpack before it makes the packages: writes ORB_SYMBOLS, the
# runtime package's symbols file (DEBIAN/symbols), from the dynamic symbol
# table of ORB_LIBRARY (read with ORB_NM, the target's nm) and
# ORB_SYMBOLS_TEMPLATE, the released symbols with the version that brought
# each in.  A symbol the template does not list is new in ORB_VERSION; one
# it lists that the library lacks stops the package, since programs built
# against it would no longer load (a new major version drops it from the
# template).
execute_process(COMMAND ${ORB_NM} -D --defined-only --format=posix ${ORB_LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic symbols of ${ORB_LIBRARY}: ${errors}")
endif()
# Global and weak symbols only: nm writes local ones in lower case.
string(REGEX MATCHALL "[^\n]+ [A-TVWX-Z] [^\n]*" exported "${table}")
list(TRANSFORM exported REPLACE " .*" "")
list(SORT exported)

file(STRINGS ${ORB_SYMBOLS_TEMPLATE} template)
list(POP_FRONT template header)
set(released)
foreach(line IN LISTS template)
  if(NOT line MATCHES "^ ([^@ ]+)@Base ([^ ]+)$")
    message(FATAL_ERROR "${ORB_SYMBOLS_TEMPLATE}: '${line}' is not ' SYMBOL@Base VERSION'")
  endif()
  list(APPEND released ${CMAKE_MATCH_1})
  set(since_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(gone ${released})
list(REMOVE_ITEM gone ${exported})
if(gone)
  message(FATAL_ERROR "${ORB_LIBRARY} no longer exports ${gone}, which ${ORB_SYMBOLS_TEMPLATE} lists as released")
endif()

set(symbols "${header}\n")
foreach(symbol IN LISTS exported)
  if(NOT DEFINED since_${symbol})
    set(since_${symbol} ${ORB_VERSION})
  endif()
  string(APPEND symbols " ${symbol}@Base ${since_${symbol}}\n")
endforeach()
file(WRITE ${ORB_SYMBOLS} "${symbols}")

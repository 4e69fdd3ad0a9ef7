# The reply fuzzer's configuration (ORB_FUZZ): clang's libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer.  Everything the fuzzer
# links is instrumented for coverage and checked by both sanitizers; only
# the fuzzer itself links libFuzzer, and with it the sanitizers' runtime,
# which the shared libraries find in the program.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORB_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

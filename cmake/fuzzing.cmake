# QUENLARK_FUZZ builds the libFuzzer targets of tests/fuzz in a build folder of their own
# (scripts/fuzz): clang, AddressSanitizer and UndefinedBehaviorSanitizer on every library, so a
# fault anywhere under a parser is found, and the fuzzer's coverage hooks on them as well.
option(QUENLARK_FUZZ "Build the fuzz targets with clang and the sanitizers" OFF)
if(QUENLARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (scripts/fuzz configures it).")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

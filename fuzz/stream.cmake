# The stream parser's fuzz targets: the sync search against the probe, and
# ParseStream with writer and sink doubles. Every build replays their corpora under
# CTest (one test per file); with clang and KX_FUZZER on, the libFuzzer executables
# stream_sync_fuzz and stream_parse_fuzz are built too (the `fuzz` target's nested
# clang build, see CMakeLists.txt). Included from fuzz/CMakeLists.txt.
foreach(target stream_sync stream_parse)
  string(REPLACE "_" "-" corpus ${target})
  kx_add_test(${target}_corpus_tests SOURCES replay_test.cpp ${target}_fuzz.cpp LIBS kxcap_core kxplatform)
  target_compile_definitions(${target}_corpus_tests PRIVATE
    KX_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/corpus-${corpus}")
  target_compile_options(${target}_corpus_tests PRIVATE -fno-rtti)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KX_FUZZER)
    add_executable(${target}_fuzz ${target}_fuzz.cpp)
    target_include_directories(${target}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target}_fuzz PRIVATE kxcap_core kxplatform)
    target_compile_options(${target}_fuzz PRIVATE -fno-rtti)
    target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  endif()
endforeach()

# The HDMI transmitter's EDID parse as a fuzz target: the CEA walk, the EDID
# procedure with a reader double and the measured-rate arithmetic. Every build
# replays its corpus under CTest (one test per file); with clang and KX_FUZZER on, the
# libFuzzer executable edid_fuzz is built too (the `fuzz` target's nested clang
# build, see CMakeLists.txt). Included from fuzz/CMakeLists.txt.
kx_add_test(edid_corpus_tests SOURCES replay_test.cpp edid_fuzz.cpp LIBS kxcap_core kxplatform)
target_compile_definitions(edid_corpus_tests PRIVATE KX_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/corpus-edid")
target_compile_options(edid_corpus_tests PRIVATE -fno-rtti)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND KX_FUZZER)
  add_executable(edid_fuzz edid_fuzz.cpp)
  target_include_directories(edid_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(edid_fuzz PRIVATE kxcap_core kxplatform)
  target_compile_options(edid_fuzz PRIVATE -fno-rtti)
  target_link_options(edid_fuzz PRIVATE -fsanitize=fuzzer)
endif()

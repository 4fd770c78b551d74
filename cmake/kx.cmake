# Shared helpers for the project's CMake files.

# Flags every translation unit of the driver is built with: kernel code has no
# exceptions and no RTTI. Unwind tables stay so that the layer can end a system
# thread from inside driver frames.
add_library(kx_driver_flags INTERFACE)
target_compile_options(kx_driver_flags INTERFACE
  -fno-exceptions -fno-rtti -fasynchronous-unwind-tables)

# kx_add_test(NAME SOURCES a.cpp b.cpp LIBS x y LABELS l1 l2)
# One executable; each test case runs as its own CTest test (own process), so a
# test's layer state (clock mode, pool accounting) never leaks into another.
function(kx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()  # a folder whose tests have not landed yet
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Where tests find the tree's own files (scripts, corpora); __FILE__ may be relative.
  target_compile_definitions(${name} PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # One label per executable (gtest_discover_tests takes no list here): "unit"
  # unless the caller names another, such as "concurrency" for the TSan run.
  set(labels unit)
  if(T_LABELS)
    list(GET T_LABELS 0 labels)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

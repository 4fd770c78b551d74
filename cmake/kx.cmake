# Shared helpers for the project's CMake files.

# Flags every translation unit of the driver is built with: kernel code has no
# exceptions and no RTTI. Unwind tables stay so that the layer can end a system
# thread from inside driver frames.
add_library(kx_driver_flags INTERFACE)
target_compile_options(kx_driver_flags INTERFACE
  -fno-exceptions -fno-rtti -fasynchronous-unwind-tables)

# Whether any of the targets links the platform layer, directly or through others.
function(kx_links_platform out)
  set(queue ${ARGN})
  set(seen "")
  set(${out} FALSE PARENT_SCOPE)
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    if(item STREQUAL kxplatform)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(libs ${item} LINK_LIBRARIES)
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs interface)
      if(lib)
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
endfunction()

# A test program of an optimised build compiles its own sources (under tests/ and fuzz/)
# at -O1 with line tables only, eight to a translation unit: less than a third of the
# time of -O2 -g one by one, with file and line still in a failure's backtrace. Sources of
# the system it builds in keep the build's flags, each on its own.
function(kx_quick_test_code name)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1 -g1)
    separate_arguments(build_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  # A debug build (the sanitizers') keeps its flags and only batches the sources.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(src ${ARGN})
    cmake_path(ABSOLUTE_PATH src NORMALIZE OUTPUT_VARIABLE path)
    if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/(tests|fuzz)/")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${name} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      if(build_flags)
        set_property(SOURCE ${src} TARGET_DIRECTORY ${name} APPEND PROPERTY COMPILE_OPTIONS ${build_flags})
      endif()
    endif()
  endforeach()
endfunction()

# kx_add_test(NAME SOURCES a.cpp b.cpp LIBS x y LABELS l1 l2 [KEEP_LAYER])
# One executable; each test case runs as its own CTest test (own process). The whole
# executable also runs as one process (scripts/test, shuffled): a program that links
# the platform layer gets a main that resets the layer after every test, unless
# KEEP_LAYER says its tests share the layer's state on purpose.
function(kx_add_test name)
  cmake_parse_arguments(T "KEEP_LAYER" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()  # a folder whose tests have not landed yet
  endif()
  add_executable(${name} ${T_SOURCES})
  kx_quick_test_code(${name} ${T_SOURCES})
  kx_links_platform(layer ${T_LIBS})
  if(layer AND NOT T_KEEP_LAYER AND TARGET kx_layer_test_main)
    target_link_libraries(${name} PRIVATE ${T_LIBS} kx_layer_test_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  endif()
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

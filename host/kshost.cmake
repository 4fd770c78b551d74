# The socket server (a library, so tests and the fuzz target reach it in-process)
# and the kshost executable around it, on top of kshost_core.
add_library(kshost_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_session.cpp)
target_include_directories(kshost_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kshost_server PUBLIC kshost_core)

add_executable(kshost ${CMAKE_CURRENT_LIST_DIR}/kshost_main.cpp)
target_link_libraries(kshost PRIVATE kshost_server)


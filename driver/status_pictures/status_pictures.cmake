# The driver's four status pictures, made at build time into <build>/drivers, the
# directory kshost is given with --drivers-dir (and the tests' drivers directory).
# Included from driver/CMakeLists.txt.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(KXCAP_DRIVERS_DIR ${CMAKE_BINARY_DIR}/drivers CACHE INTERNAL "drivers directory of the build")
set(kxcap_status_picture_script ${CMAKE_CURRENT_LIST_DIR}/make_status_pictures.py)
set(kxcap_status_pictures
  ${KXCAP_DRIVERS_DIR}/krel_custom_no_signal.bmp
  ${KXCAP_DRIVERS_DIR}/krel_custom_out_of_range.bmp
  ${KXCAP_DRIVERS_DIR}/krel_custom_hdcp_protection.bmp
  ${KXCAP_DRIVERS_DIR}/krel_custom_content_protection.bmp)
add_custom_command(
  OUTPUT ${kxcap_status_pictures}
  COMMAND ${Python3_EXECUTABLE} ${kxcap_status_picture_script} ${KXCAP_DRIVERS_DIR}
  DEPENDS ${kxcap_status_picture_script}
  COMMENT "Making the status pictures"
  VERBATIM)
add_custom_target(kxcap_status_pictures ALL DEPENDS ${kxcap_status_pictures})

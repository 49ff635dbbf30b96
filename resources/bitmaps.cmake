# Pictures and icons of Replikon and Uninstall, drawn by resources/bitmaps/make_bitmaps.py into
# ${CMAKE_BINARY_DIR}/resources/bitmaps at build time.
find_program(KVEX_PYTHON_PIL NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KVEX_PYTHON_PIL)
  find_program(KVEX_PYTHON_PIL NAMES python3 REQUIRED)
endif()
set(_bmp_dir ${CMAKE_BINARY_DIR}/resources/bitmaps)
set(_bmp_names
  21201 21202 21203 21204 21205 21206 21210 21211 21212 21213 21214 21300 21304 21400
  21401 21402 21403 21404 21405 21406 21407 21408 21409 21410 21411 21420 21422
  21423 21424 21425 21426 21427 21428 21429 21430 u21302 u21304)
set(_bmp_outputs)
foreach(n ${_bmp_names})
  list(APPEND _bmp_outputs ${_bmp_dir}/${n}.bmp)
endforeach()
foreach(n chevron_grey chevron_green chevron_run replikon)
  list(APPEND _bmp_outputs ${_bmp_dir}/${n}.ico)
endforeach()
add_custom_command(
  OUTPUT ${_bmp_outputs}
  COMMAND ${KVEX_PYTHON_PIL} ${CMAKE_CURRENT_LIST_DIR}/bitmaps/make_bitmaps.py ${_bmp_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bitmaps/make_bitmaps.py
  COMMENT "Drawing the bitmaps and icons"
  VERBATIM)
set_property(GLOBAL APPEND PROPERTY KVEX_RC_DEPENDS ${_bmp_outputs})

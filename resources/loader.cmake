# Boot loader KVEXLOAD: assembled from kvexload.asm at build time into kvexload.bin (BINRES 21400)
# and into a C++ array that the portable engine embeds.
if(KVEX_LOADER_MAKE_HEADER)
  # Script mode: turn the assembled image into a header.
  file(READ "${KVEX_LOADER_BIN}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _bytes "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
  file(WRITE "${KVEX_LOADER_HEADER}"
    "// Generated from resources/kvexload.asm; do not edit.\n#pragma once\n"
    "static const unsigned char kKvexLoadImage[${_bytes}] = {${_list}};\n")
  return()
endif()

find_program(KVEX_NASM nasm REQUIRED)
set(_kvexload_dir ${CMAKE_BINARY_DIR}/resources)
set(_kvexload_bin ${_kvexload_dir}/kvexload.bin)
set(_kvexload_h ${_kvexload_dir}/kvexload_image.h)
add_custom_command(
  OUTPUT ${_kvexload_bin} ${_kvexload_h}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kvexload_dir}
  COMMAND ${KVEX_NASM} -f bin ${CMAKE_CURRENT_SOURCE_DIR}/kvexload.asm -o ${_kvexload_bin}
  COMMAND ${CMAKE_COMMAND} -DKVEX_LOADER_MAKE_HEADER=1 -DKVEX_LOADER_BIN=${_kvexload_bin}
          -DKVEX_LOADER_HEADER=${_kvexload_h} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kvexload.asm ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Assembling the boot loader")
add_custom_target(kvex_loader DEPENDS ${_kvexload_bin} ${_kvexload_h})
set_property(GLOBAL APPEND PROPERTY KVEX_RC_DEPENDS ${_kvexload_bin})
target_include_directories(kvex_clone PRIVATE ${_kvexload_dir})
add_dependencies(kvex_clone kvex_loader)

# Message tables: readable UTF-8 sources in resources/lang, built into UTF-16LE resources.
set(KVEX_LANG_CODES ENG CHT CHS JPN KOR FRA DEU RUS)
set(_lang_out ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${_lang_out})
set(_lang_files)
foreach(code ${KVEX_LANG_CODES})
  set(_src ${CMAKE_CURRENT_LIST_DIR}/lang/${code}.txt)
  set(_bin ${_lang_out}/replikon_lang_${code}.bin)
  add_custom_command(OUTPUT ${_bin}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/lang/build_table.sh ${_src} ${_bin}
    DEPENDS ${_src} ${CMAKE_CURRENT_LIST_DIR}/lang/build_table.sh
    COMMENT "Message table ${code}"
    VERBATIM)
  list(APPEND _lang_files ${_bin})
endforeach()
set_property(GLOBAL APPEND PROPERTY KVEX_RC_DEPENDS ${_lang_files})

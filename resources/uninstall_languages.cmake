# Message tables of Uninstall: readable UTF-8 sources in resources/lang_uninstall, built into
# UTF-16LE resources with the same step as Replikon's tables.
set(_un_lang_codes ENG CHT CHS JPN KOR FRA DEU RUS)
set(_un_lang_out ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${_un_lang_out})
set(_un_lang_files)
foreach(code ${_un_lang_codes})
  set(_src ${CMAKE_CURRENT_LIST_DIR}/lang_uninstall/${code}.txt)
  set(_bin ${_un_lang_out}/uninstall_lang_${code}.bin)
  add_custom_command(OUTPUT ${_bin}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/lang/build_table.sh ${_src} ${_bin}
    DEPENDS ${_src} ${CMAKE_CURRENT_LIST_DIR}/lang/build_table.sh
    COMMENT "Uninstall message table ${code}"
    VERBATIM)
  list(APPEND _un_lang_files ${_bin})
endforeach()
set_property(GLOBAL APPEND PROPERTY KVEX_RC_DEPENDS ${_un_lang_files})

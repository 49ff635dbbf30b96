# Message tables: readable UTF-8 sources (one file per language), built into UTF-16LE resources.
set(KVEX_LANG_CODES ENG CHT CHS JPN KOR FRA DEU RUS)

# kvex_message_tables(<source folder> <output prefix> <comment>): <folder>/<code>.txt becomes
# ${CMAKE_BINARY_DIR}/resources/<prefix>_<code>.bin for every language.
function(kvex_message_tables folder prefix comment)
  set(out ${CMAKE_BINARY_DIR}/resources)
  set(tool ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lang/build_table.sh)
  file(MAKE_DIRECTORY ${out})
  set(files)
  foreach(code ${KVEX_LANG_CODES})
    set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${folder}/${code}.txt)
    set(bin ${out}/${prefix}_${code}.bin)
    add_custom_command(OUTPUT ${bin}
      COMMAND sh ${tool} ${src} ${bin}
      DEPENDS ${src} ${tool}
      COMMENT "${comment} ${code}"
      VERBATIM)
    list(APPEND files ${bin})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KVEX_RC_DEPENDS ${files})
endfunction()

kvex_message_tables(lang replikon_lang "Message table")
kvex_message_tables(lang_uninstall uninstall_lang "Uninstall message table")

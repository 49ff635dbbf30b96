# The application manifests, with the product version of the top CMakeLists.txt.
foreach(_manifest replikon uninstall)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_manifest}.manifest.in ${CMAKE_CURRENT_BINARY_DIR}/${_manifest}.manifest @ONLY)
endforeach()

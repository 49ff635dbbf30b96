# Boot check program BOOTX64.EFI (PE32+ EFI application, x86-64) from resources/efi/bootcheck.c,
# built by tools/efi_boot_check.sh with the x86-64 mingw-w64 compiler in either tree. The GPT boot
# tests put it on an EFI system partition and start the disk with UEFI firmware.
find_program(KVEX_MINGW64_GCC x86_64-w64-mingw32-gcc REQUIRED)
set(KVEX_EFI_BOOTCHECK ${CMAKE_BINARY_DIR}/resources/efi/BOOTX64.EFI)
add_custom_command(
  OUTPUT ${KVEX_EFI_BOOTCHECK}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/efi
  COMMAND ${CMAKE_SOURCE_DIR}/tools/efi_boot_check.sh --build ${KVEX_EFI_BOOTCHECK}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/efi/bootcheck.c ${CMAKE_SOURCE_DIR}/tools/efi_boot_check.sh
  COMMENT "Building the EFI boot check program")
add_custom_target(kvex_efi_bootcheck ALL DEPENDS ${KVEX_EFI_BOOTCHECK})

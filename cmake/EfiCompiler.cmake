# The firmware images' compiler and the optimisation level each source gets there. Included by
# cmake/EfiImage.cmake and by bench/, whose size-built reader is compiled as the images are.

# The images cannot do without it (cmake/EfiImage.cmake says so); the bench goes without
# its size-built figures.
find_program(PALLISTOR_EFI_CLANG NAMES clang clang-14)

# Built for size (an image that goes into a firmware volume or an option ROM has a budget):
# -Oz, except the sources listed here with their own level. The formatting engine, through
# which every line of text passes, keeps -O2; the XML parser reads a file of a few KiB per
# prompt, where -Oz costs nothing a person would notice.
set(PALLISTOR_EFI_OPT_SIZE -Oz)
set(PALLISTOR_EFI_OPT_BY_SOURCE
  ${CMAKE_SOURCE_DIR}/efiutil/Print.cpp=-O2)

# pallistor_efi_opt_level(<out-var> <source>): the level the images build <source> at.
function(pallistor_efi_opt_level out_var source)
  set(level ${PALLISTOR_EFI_OPT_SIZE})
  foreach(entry IN LISTS PALLISTOR_EFI_OPT_BY_SOURCE)
    string(REGEX MATCH "^(.*)=(.*)$" matched "${entry}")
    if(CMAKE_MATCH_1 STREQUAL source)
      set(level ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out_var} ${level} PARENT_SCOPE)
endfunction()

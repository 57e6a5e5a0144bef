# The field tool's host build: FwInfo.so, the Shell application as the emulated firmware
# loads it (platform/host/ShellApplication), from its own sources and the module's
# objects. The firmware images FwInfo.efi are made in cmake/EfiImage.cmake.
file(GLOB PALLISTOR_FWINFO_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/efi/fwinfo/*.cpp)
add_library(pallistor_fwinfo MODULE ${PALLISTOR_FWINFO_SOURCES} $<TARGET_OBJECTS:pallistor_core_objects>)
set_target_properties(pallistor_fwinfo PROPERTIES OUTPUT_NAME FwInfo PREFIX "" CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(pallistor_fwinfo PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(pallistor_fwinfo PRIVATE ${PALLISTOR_WARNINGS} ${PALLISTOR_FREESTANDING_FLAGS})
target_compile_definitions(pallistor_fwinfo PRIVATE PALLISTOR_HOST=1)
target_link_libraries(pallistor_fwinfo PRIVATE pallistor_seam)
target_link_options(pallistor_fwinfo PRIVATE -Wl,-Bsymbolic)
if(NOT PALLISTOR_SANITIZE AND NOT PALLISTOR_FUZZ)
  target_link_options(pallistor_fwinfo PRIVATE -Wl,-z,defs)
endif()
target_compile_definitions(pallistor_hostfw PUBLIC PALLISTOR_FWINFO_PATH="$<TARGET_FILE:pallistor_fwinfo>")
add_dependencies(pallistor_hostfw pallistor_fwinfo)

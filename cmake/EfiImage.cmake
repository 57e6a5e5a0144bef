# The firmware images: Pallistor.efi for IA32 and X64, boot-service drivers built with clang
# and lld-link from the module's sources and platform/efi, with nothing linked but our own
# objects. Every object is a custom command, so the image build uses none of the host
# toolchain's settings. Output: efi/ia32/ and efi/x64/ in the build directory.

include(${CMAKE_SOURCE_DIR}/cmake/EfiCompiler.cmake)  # the compiler and each source's level
if(NOT PALLISTOR_EFI_CLANG)
  message(FATAL_ERROR "The firmware images need clang (tools/packages.txt lists it), or -DPALLISTOR_EFI=OFF")
endif()
find_program(PALLISTOR_EFI_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(PALLISTOR_EFI_LIBRARIAN NAMES llvm-lib llvm-lib-14 REQUIRED)

set(PALLISTOR_EFI_DIR ${CMAKE_BINARY_DIR}/efi)
set(PALLISTOR_EFI_CFLAGS
  -std=c++20 -Wall -Wextra -Werror
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -nostdlibinc                # only the compiler's own freestanding headers
  -fno-stack-protector
  -mno-stack-arg-probe        # firmware stacks are committed memory: no page probes
  -mgeneral-regs-only         # no floating point or vector state in firmware code
  -ffunction-sections -fdata-sections
  -DPALLISTOR_EFI=1
  -I${CMAKE_SOURCE_DIR})

# The image-side sources of platform/efi (the driver library is already among the module's).
set(PALLISTOR_EFI_PLATFORM_SOURCES
  ${CMAKE_SOURCE_DIR}/platform/efi/ImageEntry.cpp
  ${CMAKE_SOURCE_DIR}/platform/efi/Mmio.cpp
  ${CMAKE_SOURCE_DIR}/platform/efi/Runtime.cpp)

# pallistor_efi_objects(<out-var> <arch> <source>...): one compile command per source for
# the architecture (ia32 or x64); the object paths follow the sources' paths in the tree.
function(pallistor_efi_objects out_var arch)
  if(arch STREQUAL "ia32")
    set(target_flags --target=i686-unknown-windows)
  else()
    set(target_flags --target=x86_64-unknown-windows -mno-red-zone)
  endif()
  set(objects)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    set(object ${PALLISTOR_EFI_DIR}/${arch}/obj/${rel}.obj)
    get_filename_component(object_dir ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${object_dir})
    pallistor_efi_opt_level(opt_flags ${source})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${PALLISTOR_EFI_CLANG} ${target_flags} ${opt_flags} ${PALLISTOR_EFI_CFLAGS}
              -MD -MF ${object}.d -MT ${object} -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "EFI ${arch}: ${rel}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${object})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# pallistor_efi_link(<output> <arch> <subsystem> <entry> <input>...): links an image from
# exactly the given objects and libraries of ours, with no default libraries. Every symbol
# must resolve: a call to anything outside our sources fails the build.
function(pallistor_efi_link output arch subsystem entry)
  if(arch STREQUAL "ia32")
    set(machine x86)
  else()
    set(machine x64)
  endif()
  set(response ${output}.rsp)
  string(REPLACE ";" "\n" input_lines "${ARGN}")
  file(GENERATE OUTPUT ${response} CONTENT "${input_lines}\n")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${PALLISTOR_EFI_LINKER} /nologo /nodefaultlib /subsystem:${subsystem} /entry:${entry}
            /machine:${machine} /opt:ref /debug:none /errorlimit:0 /out:${output} @${response}
    DEPENDS ${ARGN} ${response}
    COMMENT "EFI ${arch}: linking ${output}"
    VERBATIM)
endfunction()

# The stand-in diagnostics manager, a UEFI application that drives the module on firmware
# (platform/efi/manager). It links the module's objects it needs from a library of them.
set(PALLISTOR_EFI_MANAGER_SOURCES
  ${CMAKE_SOURCE_DIR}/platform/efi/manager/Manager.cpp
  ${CMAKE_SOURCE_DIR}/platform/efi/manager/ManagerIo.cpp
  ${CMAKE_SOURCE_DIR}/platform/efi/manager/ManagerMessages.cpp
  ${CMAKE_SOURCE_DIR}/platform/efi/manager/Operator.cpp)

set(PALLISTOR_EFI_IMAGES)
foreach(arch IN ITEMS ia32 x64)
  set(arch_dir ${PALLISTOR_EFI_DIR}/${arch})
  pallistor_efi_objects(core_objects ${arch} ${PALLISTOR_MODULE_SOURCES})
  pallistor_efi_objects(platform_objects ${arch} ${PALLISTOR_EFI_PLATFORM_SOURCES})
  pallistor_efi_link(${arch_dir}/Pallistor.efi ${arch} efi_boot_service_driver EfiMain
                     ${core_objects} ${platform_objects})

  add_custom_command(
    OUTPUT ${arch_dir}/pallistor_core.lib
    COMMAND ${PALLISTOR_EFI_LIBRARIAN} /nologo /out:${arch_dir}/pallistor_core.lib ${core_objects}
    DEPENDS ${core_objects}
    COMMENT "EFI ${arch}: library of the module's objects"
    VERBATIM)
  pallistor_efi_objects(manager_objects ${arch} ${PALLISTOR_EFI_MANAGER_SOURCES})
  list(APPEND manager_objects ${arch_dir}/obj/platform/efi/Runtime.cpp.obj)
  pallistor_efi_link(${arch_dir}/Manager.efi ${arch} efi_application ManagerMain
                     ${manager_objects} ${arch_dir}/pallistor_core.lib)
  # The same manager resident in a UEFI Shell, and the Shell command that drives it.
  pallistor_efi_link(${arch_dir}/ResidentManager.efi ${arch} efi_boot_service_driver ResidentManagerMain
                     ${manager_objects} ${arch_dir}/pallistor_core.lib)
  pallistor_efi_objects(diagrun_objects ${arch} ${CMAKE_SOURCE_DIR}/platform/efi/manager/DiagRun.cpp)
  pallistor_efi_link(${arch_dir}/DiagRun.efi ${arch} efi_application DiagRunMain
                     ${diagrun_objects} ${arch_dir}/obj/platform/efi/Runtime.cpp.obj)
  # The judge: our libraries' view of the machine beside the firmware's (platform/efi/judge).
  pallistor_efi_objects(judge_objects ${arch} ${CMAKE_SOURCE_DIR}/platform/efi/judge/Judge.cpp)
  pallistor_efi_link(${arch_dir}/Judge.efi ${arch} efi_application JudgeMain
                     ${judge_objects} ${arch_dir}/obj/platform/efi/manager/ManagerIo.cpp.obj
                             ${arch_dir}/obj/platform/efi/Runtime.cpp.obj ${arch_dir}/pallistor_core.lib)
  # The field tool, a UEFI Shell application (platform/efi/fwinfo).
  file(GLOB fwinfo_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/efi/fwinfo/*.cpp)
  pallistor_efi_objects(fwinfo_objects ${arch} ${fwinfo_sources})
  pallistor_efi_link(${arch_dir}/FwInfo.efi ${arch} efi_application FwInfoMain
                     ${fwinfo_objects} ${arch_dir}/obj/platform/efi/Mmio.cpp.obj
                     ${arch_dir}/obj/platform/efi/Runtime.cpp.obj ${arch_dir}/pallistor_core.lib)
  # DiagRun's help page beside it, where the Shell's help and -? look (UCS-2 text).
  add_custom_command(
    OUTPUT ${arch_dir}/DiagRun.man
    COMMAND sh -c "printf '\\377\\376' >\"$0\" && sed 's/$/\\r/' \"$1\" | iconv -f UTF-8 -t UTF-16LE >>\"$0\""
            ${arch_dir}/DiagRun.man ${CMAKE_SOURCE_DIR}/platform/efi/manager/DiagRun.man
    DEPENDS ${CMAKE_SOURCE_DIR}/platform/efi/manager/DiagRun.man
    COMMENT "EFI ${arch}: DiagRun.man"
    VERBATIM)
  list(APPEND PALLISTOR_EFI_PAGES ${arch_dir}/DiagRun.man)
  list(APPEND PALLISTOR_EFI_IMAGES ${arch_dir}/Pallistor.efi ${arch_dir}/Manager.efi ${arch_dir}/Judge.efi
       ${arch_dir}/ResidentManager.efi ${arch_dir}/DiagRun.efi
       ${arch_dir}/FwInfo.efi)
endforeach()

add_custom_target(efi ALL DEPENDS ${PALLISTOR_EFI_IMAGES} ${PALLISTOR_EFI_PAGES})

# The same images signed with Debian's OVMF test key (tools/sign-images.sh, sbsigntool), for
# the boots under Secure Boot; `make sign KEY=... CERT=...` signs them with any key.
find_program(PALLISTOR_SBSIGN sbsign)
find_program(PALLISTOR_OPENSSL openssl)
if(PALLISTOR_SBSIGN AND PALLISTOR_OPENSSL)
  set(PALLISTOR_EFI_SIGNED_DIR ${CMAKE_BINARY_DIR}/efi-signed)
  set(signed_images)
  foreach(image IN LISTS PALLISTOR_EFI_IMAGES)
    file(RELATIVE_PATH rel ${PALLISTOR_EFI_DIR} ${image})
    list(APPEND signed_images ${PALLISTOR_EFI_SIGNED_DIR}/${rel})
  endforeach()
  add_custom_command(
    OUTPUT ${signed_images}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/sign-images.sh --quiet --from ${PALLISTOR_EFI_DIR} --to ${PALLISTOR_EFI_SIGNED_DIR}
    DEPENDS ${PALLISTOR_EFI_IMAGES} ${CMAKE_SOURCE_DIR}/tools/sign-images.sh
    COMMENT "EFI: the images signed with the OVMF test key"
    VERBATIM)
  add_custom_target(efi-signed ALL DEPENDS ${signed_images})
endif()

# The fuzz targets of tests/fuzz/targets: with PALLISTOR_FUZZ, libFuzzer programs
# (fuzz/fuzz_NAME, built by the target fuzz_targets and run by `make fuzz`); otherwise
# replay programs that run the target over its corpus in tests/fuzz/corpus/NAME, one
# CTest entry (fuzz_NAME) each.
file(GLOB PALLISTOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/targets/*.cpp)
add_custom_target(fuzz_targets)
foreach(source IN LISTS PALLISTOR_FUZZ_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  if(PALLISTOR_FUZZ)
    set(program fuzz_${name})
    add_executable(${program} ${source})
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${program})
  else()
    set(program replay_${name})
    add_executable(${program} ${source} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay/Main.cpp)
    add_test(NAME fuzz_${name} COMMAND ${program} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  target_compile_options(${program} PRIVATE ${PALLISTOR_WARNINGS})
  target_link_libraries(${program} PRIVATE pallistor_hostfw pallistor_core)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()

# Compile options and the helpers that every component's CMakeLists uses.
add_compile_options(-Wall -Wextra)

if(VESK_SANITIZE)
  add_compile_options(-fsanitize=${VESK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VESK_SANITIZE})
endif()

# A loadable module: hidden visibility, so only the entry point and the
# functions marked for export are seen by the host. Unresolved symbols are
# allowed on purpose: the host defines vesk_running_platform.
function(vesk_add_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
endfunction()

# A GoogleTest executable, one per component; each case runs in its own
# process, since singletons and the event context live for the process.
# Like the host, it defines vesk_running_platform (tests/vesk_running_platform.c).
# Usage: vesk_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [EXPORTS])
function(vesk_add_gtest name)
  cmake_parse_arguments(T "EXPORTS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${props})
endfunction()

# Applying the agent's global and machine configurations in parts (parse,
# encrypt and store, convert, bulwark lists, publish) beside a bare tinyxml2
# parse of the same bytes, and the bulwark write beside a plain write and
# rename of as many bytes.
add_executable(bench_cmdconfig ${CMAKE_CURRENT_LIST_DIR}/bench_cmdconfig.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_cmdconfig PRIVATE vesk_cmdhandler_core veskcommon PkgConfig::TINYXML2
  PkgConfig::GLIB benchmark::benchmark)
set_target_properties(bench_cmdconfig PROPERTIES ENABLE_EXPORTS ON)

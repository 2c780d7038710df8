# Request 5's conversions with 10,000 paths: the request JSON to the record
# and a report of 10,000 infected files to JSON, beside a bare cJSON parse
# and print of the same texts.
add_executable(bench_ods_sync ${CMAKE_CURRENT_LIST_DIR}/bench_ods_sync.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_ods_sync PRIVATE vesk_cmdhandler_core veskcommon benchmark::benchmark
  PkgConfig::CJSON)
set_target_properties(bench_ods_sync PROPERTIES ENABLE_EXPORTS ON)

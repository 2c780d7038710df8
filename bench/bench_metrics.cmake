# Request 22's report: build, fill from a patterned block and print of the
# whole tree, beside tinyxml2 building and printing a DOM of the same shape;
# the process sizes from /proc beside a popen of the ps | grep | awk pipeline.
add_executable(bench_metrics ${CMAKE_CURRENT_LIST_DIR}/bench_metrics.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_include_directories(bench_metrics PRIVATE ${CMAKE_SOURCE_DIR}/platform/probes)
target_link_libraries(bench_metrics PRIVATE vesk_cmdhandler_core veskcommon PkgConfig::TINYXML2
  benchmark::benchmark)
set_target_properties(bench_metrics PROPERTIES ENABLE_EXPORTS ON)

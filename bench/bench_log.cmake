# Logging: producer cost per call (level gated off and on) and writer lines
# per second, beside spdlog's asynchronous logger writing the same line to a
# rotating file. spdlog is a benchmark-only dependency.
find_package(spdlog REQUIRED)
add_executable(bench_log ${CMAKE_CURRENT_LIST_DIR}/bench_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_log PRIVATE veskcommon benchmark::benchmark spdlog::spdlog)

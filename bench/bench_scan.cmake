# Scan throughput of the stand-in engine beside plain reads and yara -p1.
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE ombra benchmark::benchmark)
target_compile_definitions(bench_scan PRIVATE OMBRA_PATTERN_DIR="${OMBRA_PATTERN_DIR}")
if(VESK_YARA)
  target_compile_definitions(bench_scan PRIVATE VESK_YARA_PATH="${VESK_YARA}")
endif()

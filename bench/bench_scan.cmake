# Scan throughput and start-up of the stand-in engine beside plain reads and
# yara -p1, with signature sets of 10 to 100,000 literals.
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE ombra benchmark::benchmark)
target_compile_definitions(bench_scan PRIVATE OMBRA_PATTERN_DIR="${OMBRA_PATTERN_DIR}")
if(VESK_YARA)
  target_compile_definitions(bench_scan PRIVATE VESK_YARA_PATH="${VESK_YARA}")
endif()
# yara's rule compiler, for the precompiled rules of the signature sets.
find_program(VESK_YARAC yarac)
if(VESK_YARAC)
  target_compile_definitions(bench_scan PRIVATE VESK_YARAC_PATH="${VESK_YARAC}")
endif()

# Rule compiler: a generated rule document of about 1 MiB compiled whole (the
# reader, every payload parser and final assembly), beside a bare expat pass
# over the same bytes.
add_executable(bench_kvc ${CMAKE_CURRENT_LIST_DIR}/bench_kvc.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_kvc PRIVATE kvx benchmark::benchmark)

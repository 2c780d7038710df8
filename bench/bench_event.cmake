# Event core: synchronous round trip against a direct call, asynchronous
# throughput against a raw GLib pool push of the same allocation.
add_executable(bench_event ${CMAKE_CURRENT_LIST_DIR}/bench_event.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_event PRIVATE veskcommon benchmark::benchmark)

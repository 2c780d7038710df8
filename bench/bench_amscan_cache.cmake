# The real-time result cache's lookup beside a std::unordered_map under a
# std::mutex and a GHashTable under a GMutex holding the same 10000 files.
add_executable(bench_amscan_cache ${CMAKE_CURRENT_LIST_DIR}/bench_amscan_cache.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_amscan_cache PRIVATE amscan_cache veskcommon benchmark::benchmark)

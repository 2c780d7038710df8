# The scan-result cache beside a textbook unordered_map + list LRU under one
# mutex and the LRU template; its SHA-256 key; policy matching beside a
# fnmatch(3) loop; and the hit ratio of GreedyDual-Size against plain LRU.
add_executable(bench_scancache ${CMAKE_CURRENT_LIST_DIR}/bench_scancache.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_scancache PRIVATE veskcommon OpenSSL::Crypto benchmark::benchmark)

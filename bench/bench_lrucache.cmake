# The LRU and top-N cache template beside a textbook unordered_map + list LRU
# under one std::mutex doing the same adds, lookups and top-N copies.
add_executable(bench_lrucache ${CMAKE_CURRENT_LIST_DIR}/bench_lrucache.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_lrucache PRIVATE veskcommon PkgConfig::CJSON benchmark::benchmark)

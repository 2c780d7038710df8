# The rule compiler's two single-pattern searches at scan time: the Horspool
# search beside glibc memmem and std::boyer_moore_horspool_searcher, and the
# bit-parallel matcher beside Hyperscan's streaming mode.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBHS QUIET IMPORTED_TARGET libhs)
endif()
add_executable(bench_kvx_search ${CMAKE_CURRENT_LIST_DIR}/bench_kvx_search.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_kvx_search PRIVATE kvx benchmark::benchmark)
if(LIBHS_FOUND)
  target_link_libraries(bench_kvx_search PRIVATE PkgConfig::LIBHS)
  target_compile_definitions(bench_kvx_search PRIVATE HAVE_HYPERSCAN=1)
endif()

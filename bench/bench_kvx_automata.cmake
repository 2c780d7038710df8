# Pattern automata of the rule compiler: the build for 100 to 100,000
# caseless literals and the reference walker over a 64 MiB corpus, beside
# Hyperscan's literal compiler and block-mode scan on the same sets.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBHS QUIET IMPORTED_TARGET libhs)
endif()
add_executable(bench_kvx_automata ${CMAKE_CURRENT_LIST_DIR}/bench_kvx_automata.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_kvx_automata PRIVATE kvx kvx_aut_walk benchmark::benchmark)
if(LIBHS_FOUND)
  target_link_libraries(bench_kvx_automata PRIVATE PkgConfig::LIBHS)
  target_compile_definitions(bench_kvx_automata PRIVATE HAVE_HYPERSCAN=1)
endif()

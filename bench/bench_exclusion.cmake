# The exclusion check on every scan's road, beside a glibc fnmatch(3) loop
# with FNM_CASEFOLD over the same lists and paths.
add_executable(bench_exclusion ${CMAKE_CURRENT_LIST_DIR}/bench_exclusion.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_exclusion PRIVATE scanctrl_lib veskcommon benchmark::benchmark)

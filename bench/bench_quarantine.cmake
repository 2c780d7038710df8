# The quarantine's 16-KiB copy through the real I/O plug-in beside `cp` and
# copy_file_range(2), and the hold time of the store's lock per item.
add_executable(bench_quarantine ${CMAKE_CURRENT_LIST_DIR}/bench_quarantine.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_quarantine PRIVATE scanctrl_lib amscan_ioplugin veskcommon
  vesk_tessel_absent benchmark::benchmark)

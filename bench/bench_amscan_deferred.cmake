# The deferred queue's enqueue, duplicate refusal and dequeue beside a
# GAsyncQueue with a side set of keys under one lock.
add_executable(bench_amscan_deferred ${CMAKE_CURRENT_LIST_DIR}/bench_amscan_deferred.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_amscan_deferred PRIVATE amscan_deferred veskcommon benchmark::benchmark)

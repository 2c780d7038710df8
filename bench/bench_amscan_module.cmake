# The cached-verdict answer through the real-time scan module's receive
# operation (libvesk_amscan.so, with an in-process scan control that answers
# clean), beside a std::unordered_map under a std::mutex at the same load.
add_executable(bench_amscan_module ${CMAKE_CURRENT_LIST_DIR}/bench_amscan_module.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_amscan_module PRIVATE veskcommon benchmark::benchmark ${CMAKE_DL_LIBS})
set_target_properties(bench_amscan_module PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(bench_amscan_module vesk_amscan)
target_compile_definitions(bench_amscan_module PRIVATE
  AMSCAN_MODULE="$<TARGET_FILE:vesk_amscan>")

# Detection reporting: handle_am_event to an agent that drains at once, with
# 1 and 8 delivering threads, beside a minimal AF_UNIX writer and reader of
# the same frames; the record's build and print beside tinyxml2's XMLPrinter;
# and how long an agent that stops reading blocks another sender.
add_executable(bench_amevent ${CMAKE_CURRENT_LIST_DIR}/bench_amevent.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_amevent PRIVATE vesk_cmdhandler_core veskcommon PkgConfig::TINYXML2
  benchmark::benchmark)
set_target_properties(bench_amevent PROPERTIES ENABLE_EXPORTS ON)

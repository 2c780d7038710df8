# Command socket: round trips of a cheap request (10) and of request 7 over
# "am_cmd_socket", beside a minimal AF_UNIX echo server with the same
# connection pattern, and the cost of a thread per connection on its own.
add_executable(bench_cmdsocket ${CMAKE_CURRENT_LIST_DIR}/bench_cmdsocket.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_cmdsocket PRIVATE vesk_cmdhandler_core kv_agent_client veskcommon
  benchmark::benchmark)
set_target_properties(bench_cmdsocket PROPERTIES ENABLE_EXPORTS ON)

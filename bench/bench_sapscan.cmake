# The content analyser: class search, the event-name set, the decoders and
# the file driver, each beside a baseline (memchr and strcspn, a strncasecmp
# loop, OpenSSL's base64, glibc iconv from UTF-7, GLib's URL unescaping, a
# plain read loop).
add_executable(bench_sapscan ${CMAKE_CURRENT_LIST_DIR}/bench_sapscan.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_sapscan PRIVATE sapscan veskcommon benchmark::benchmark
  OpenSSL::Crypto PkgConfig::GLIB)

# The content analyser: class search, the event-name set, the decoders and
# the file driver, each beside a baseline (memchr and strcspn, a strncasecmp
# loop, OpenSSL's base64, glibc iconv from UTF-7, GLib's URL unescaping, a
# plain read loop), and the markup scanner beside libxml2's push HTML parser
# (a benchmark-only dependency) over the test fixtures and adversarial text.
add_executable(bench_sapscan ${CMAKE_CURRENT_LIST_DIR}/bench_sapscan.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_sapscan PRIVATE sapscan veskcommon benchmark::benchmark
  OpenSSL::Crypto PkgConfig::GLIB)
find_package(LibXml2 REQUIRED)
target_link_libraries(bench_sapscan PRIVATE LibXml2::LibXml2)
target_compile_definitions(bench_sapscan PRIVATE
  SAPSCAN_HTML_CORPUS="${CMAKE_SOURCE_DIR}/tests/sapscan/inputs/html")

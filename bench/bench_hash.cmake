# File digests of a scan through the meta-inventory utility and the real I/O
# plug-in, beside `openssl dgst`, `sha256sum` and a read(2) loop into OpenSSL
# over the same files.
add_executable(bench_hash ${CMAKE_CURRENT_LIST_DIR}/bench_hash.cpp
  ${CMAKE_SOURCE_DIR}/tests/vesk_running_platform.c)
target_link_libraries(bench_hash PRIVATE scanctrl_lib amscan_ioplugin veskcommon vesk_tessel_absent
  OpenSSL::Crypto benchmark::benchmark)

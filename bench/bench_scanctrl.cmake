# Scan control's per-file engine scan beside the stand-in engine scanning
# directly and xargs -P N cat, with the share of time spent waiting on the
# engine mutex (scan control's pthread_mutex_lock calls wrapped at link time).
add_executable(bench_scanctrl ${CMAKE_CURRENT_LIST_DIR}/bench_scanctrl.cpp)
target_link_libraries(bench_scanctrl PRIVATE scanctrl_lib veskcommon vesk_tessel_absent ombra amscan_ioplugin
  OpenSSL::Crypto PkgConfig::GLIB
  benchmark::benchmark)
target_include_directories(bench_scanctrl PRIVATE ${PROJECT_SOURCE_DIR}/src/Modules/vesk_scanctrl)
target_link_options(bench_scanctrl PRIVATE -Wl,--wrap=pthread_mutex_lock)
target_compile_definitions(bench_scanctrl PRIVATE OMBRA_PATTERN_DIR="${OMBRA_PATTERN_DIR}")

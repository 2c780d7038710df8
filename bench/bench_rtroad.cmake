# The real-time road before the engine through the real module, loaded in
# process, beside the machine lookup alone as a list walk and as a hash map.
add_executable(bench_rtroad ${CMAKE_CURRENT_LIST_DIR}/bench_rtroad.cpp)
target_link_libraries(bench_rtroad PRIVATE veskcommon amscan_ioplugin OpenSSL::Crypto
  PkgConfig::GLIB benchmark::benchmark)
set_target_properties(bench_rtroad PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(bench_rtroad vesk_scanctrl vesk_dispatcher)
target_compile_definitions(bench_rtroad PRIVATE OMBRA_PATTERN_DIR="${OMBRA_PATTERN_DIR}"
  VESK_LIB_DIR="$<TARGET_FILE_DIR:vesk_scanctrl>")

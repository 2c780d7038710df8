# Object model parse and print of a large global configuration, beside a bare
# tinyxml2 parse and print of the same text.
add_executable(bench_objmodel ${CMAKE_CURRENT_LIST_DIR}/bench_objmodel.cpp)
target_link_libraries(bench_objmodel PRIVATE kva_objmodel PkgConfig::TINYXML2 benchmark::benchmark)

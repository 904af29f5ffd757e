quv_add_bench(exchange LIBS quv_helpers Qt5::Network)
# The pools' workers: the tests' stand-in for the automation program's exchange server.
add_executable(bench_exchange_worker "${CMAKE_SOURCE_DIR}/tests/support/fakes/fakeexchangeworker.cpp")
target_link_libraries(bench_exchange_worker PRIVATE quv_helpers)
add_dependencies(bench_exchange bench_exchange_worker bench_httpserver bench_summary)
target_compile_definitions(bench_exchange PRIVATE BENCH_WORKER="$<TARGET_FILE:bench_exchange_worker>")
find_package(Threads REQUIRED)
target_link_libraries(bench_exchange PRIVATE Threads::Threads)

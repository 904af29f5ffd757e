quv_add_bench(statusreports LIBS quv_automation quv_scheduler)
# The scheduler's child here only holds the run open; the application in the benchmark reports.
add_executable(bench_statusreports_child "${CMAKE_SOURCE_DIR}/tests/support/fakes/fakechild.cpp")
add_dependencies(bench_statusreports bench_statusreports_child)
target_compile_definitions(bench_statusreports PRIVATE
  BENCH_CHILD="$<TARGET_FILE:bench_statusreports_child>")

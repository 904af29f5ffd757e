quv_add_bench(schedulepool LIBS quv_scheduler)
# The child the pool starts: the tests' stand-in, which exits at once when told nothing.
add_executable(bench_schedulepool_child "${CMAKE_SOURCE_DIR}/tests/support/fakes/fakechild.cpp")
add_dependencies(bench_schedulepool bench_schedulepool_child)
target_compile_definitions(bench_schedulepool PRIVATE
  BENCH_CHILD="$<TARGET_FILE:bench_schedulepool_child>")

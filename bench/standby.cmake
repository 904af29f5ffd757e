quv_add_bench(standby LIBS quv_clientbase quv_helpers)
add_dependencies(bench_standby quvautomation)
target_compile_definitions(bench_standby PRIVATE BENCH_AUTOMATION="${QUV_PROGRAM_DIR}/quvautomation4")

quv_add_bench(backupcopy LIBS quv_session)
# The floor side speaks libpq on the session's own connection.
target_include_directories(bench_backupcopy PRIVATE "${PQ_INCLUDE_DIR}")

quv_add_bench(backup LIBS quv_session)
# The floor side speaks libpq on the session's own connection.
target_include_directories(bench_backup PRIVATE "${PQ_INCLUDE_DIR}")

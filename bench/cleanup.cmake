quv_add_bench(cleanup LIBS quv_framework)

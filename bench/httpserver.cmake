quv_add_bench(httpserver LIBS quv_helpers)

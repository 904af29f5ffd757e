quv_add_bench(summary)

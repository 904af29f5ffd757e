quv_add_bench(webapi LIBS quv_mobile quv_helpers)

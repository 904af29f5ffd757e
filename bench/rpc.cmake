quv_add_bench(rpc LIBS quv_mobile quv_helpers)

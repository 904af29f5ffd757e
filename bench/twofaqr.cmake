quv_add_bench(twofaqr LIBS quv_mobile quv_clientbase quv_helpers)

quv_add_bench(composition LIBS quv_messenger)

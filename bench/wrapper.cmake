quv_add_bench(wrapper LIBS quv_automation)

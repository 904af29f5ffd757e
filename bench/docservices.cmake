quv_add_bench(docservices LIBS quv_automation)

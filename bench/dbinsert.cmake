quv_add_bench(dbinsert LIBS quv_dbdriver)

quv_add_bench(backupcopy LIBS quv_session)

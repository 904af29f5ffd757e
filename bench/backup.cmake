quv_add_bench(backup LIBS quv_session)

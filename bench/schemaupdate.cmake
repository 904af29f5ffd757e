quv_add_bench(schemaupdate LIBS quv_session)

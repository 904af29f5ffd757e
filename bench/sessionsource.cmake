quv_add_bench(sessionsource LIBS quv_session)

quv_add_bench(sqlproxy LIBS quv_mobile quv_dbdriver quv_helpers)

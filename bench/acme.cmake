quv_add_bench(acme LIBS quv_envelope quv_dbdriver quv_crypto)

quv_add_bench(mobiletls LIBS quv_envelope quv_dbdriver quv_crypto)

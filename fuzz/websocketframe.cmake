quv_add_fuzzer(websocketframe LIBS quv_helpers)

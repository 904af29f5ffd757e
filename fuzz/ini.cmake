quv_add_fuzzer(ini LIBS quv_helpers)

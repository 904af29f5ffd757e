quv_add_fuzzer(requestpath LIBS quv_mobile)

quv_add_fuzzer(proxychannel LIBS quv_helpers)

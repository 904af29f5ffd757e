quv_add_fuzzer(rpcrequest LIBS quv_mobile)

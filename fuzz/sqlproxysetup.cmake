quv_add_fuzzer(sqlproxysetup LIBS quv_mobile)

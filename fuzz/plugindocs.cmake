quv_add_fuzzer(plugindocs LIBS quv_framework)

quv_add_fuzzer(dbpumpprotocol LIBS quv_dbpump)

if(QUV_FUZZ AND NOT QUV_DBPUMP_FUZZ_INSTRUMENTED)
  set(QUV_DBPUMP_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_dbpump PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

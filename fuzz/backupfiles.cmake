quv_add_fuzzer(backupfiles LIBS quv_session)

# The readers live in the session library; coverage has to reach them.
if(QUV_FUZZ AND NOT QUV_SESSION_FUZZ_INSTRUMENTED)
  set(QUV_SESSION_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_session PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

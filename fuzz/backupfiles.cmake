quv_add_fuzzer(backupfiles LIBS quv_session)

# The readers live in the session library; coverage has to reach them.
if(QUV_FUZZ AND NOT QUV_SESSION_FUZZ_INSTRUMENTED)
  set(QUV_SESSION_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_session PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

# The replay has no sanitizer to notice an allocation that the input did not pay for: under a
# cap on its address space such an allocation fails (Qt throws) instead of passing unnoticed
# on a machine that overcommits.
if(TARGET fuzzreplay_backupfiles)
  target_compile_definitions(fuzzreplay_backupfiles PRIVATE QUV_REPLAY_ADDRESS_SPACE_MB=512)
endif()

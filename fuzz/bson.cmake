quv_add_fuzzer(bson LIBS quv_envelope)
# The fuzzer is only as good as the coverage it sees: instrument the library it drives too.
if(QUV_FUZZ AND NOT QUV_ENVELOPE_FUZZ_INSTRUMENTED)
  set(QUV_ENVELOPE_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_envelope PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

quv_add_fuzzer(scriptproject LIBS quv_framework)
# The reader lives in the framework library: give it the fuzzer's coverage and sanitizers too.
if(QUV_FUZZ AND TARGET quv_framework AND NOT QUV_FRAMEWORK_FUZZ_INSTRUMENTED)
  set(QUV_FRAMEWORK_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_framework PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

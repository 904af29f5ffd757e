quv_add_fuzzer(automationwrapper LIBS quv_automation)

# The wrapper and response readers must be instrumented too.
if(QUV_FUZZ AND NOT QUV_AUTOMATIONWRAPPER_FUZZ_INSTRUMENTED)
  set(QUV_AUTOMATIONWRAPPER_FUZZ_INSTRUMENTED ON)
  target_compile_options(quv_automation PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()

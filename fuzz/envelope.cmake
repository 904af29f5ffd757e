quv_add_fuzzer(envelope LIBS quv_envelope)

# The envelope reader, the signed-data base and the entity bound must be instrumented too.
if(QUV_FUZZ)
  foreach(lib quv_envelope quv_framework quv_helpers)
    if(TARGET ${lib} AND NOT lib STREQUAL "quv_envelope")
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
  if(NOT QUV_ENVELOPE_FUZZ_INSTRUMENTED)
    set(QUV_ENVELOPE_FUZZ_INSTRUMENTED ON)
    target_compile_options(quv_envelope PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endif()

quv_add_fuzzer(httprequest LIBS quv_helpers)
# The framing code lives in the libraries: give them the fuzzer's coverage and sanitizers too.
if(QUV_FUZZ)
  foreach(lib quv_helpers quv_qhttp)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
endif()

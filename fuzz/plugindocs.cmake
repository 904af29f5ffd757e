quv_add_fuzzer(plugindocs LIBS quv_framework)

# Coverage feedback has to reach the readers themselves, which live in the libraries.
if(QUV_FUZZ)
  foreach(lib quv_helpers quv_common quv_framework)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
endif()

# The messenger brings the record types that command documents carry.
quv_add_fuzzer(plugindocs LIBS quv_messenger)

# Coverage feedback has to reach the readers themselves, which live in the libraries.
if(QUV_FUZZ)
  foreach(lib quv_helpers quv_common quv_framework quv_records quv_messenger)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
endif()

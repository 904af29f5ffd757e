quv_add_fuzzer(signeddata LIBS quv_framework)

# The container and XML readers live in the crypto library; coverage has to reach them.
if(QUV_FUZZ)
  foreach(lib quv_crypto quv_framework)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
endif()

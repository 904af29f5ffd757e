quv_add_fuzzer(mailmessage LIBS quv_common)

# The document reader and the MIME writer live in the common library (values in helpers).
if(QUV_FUZZ)
  foreach(lib quv_common quv_helpers)
    if(TARGET ${lib})
      get_target_property(_opts ${lib} COMPILE_OPTIONS)
      if(NOT _opts MATCHES "fuzzer-no-link")
        target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
      endif()
    endif()
  endforeach()
endif()

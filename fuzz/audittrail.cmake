quv_add_fuzzer(audittrail LIBS quv_records)

# The readers live in the records, common and helpers libraries; coverage has to reach them.
if(QUV_FUZZ)
  foreach(lib quv_records quv_common quv_helpers)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
  endforeach()
endif()

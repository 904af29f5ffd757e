# The SMTP server fixture of the tests starts the reference server; its two sources are built in
# here because benchmarks are built without the tests.
quv_add_bench(smtp LIBS quv_common Qt5::Core Qt5::Network)
target_sources(bench_smtp PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/smtptestserver.cpp"
                                  "${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp"
                                  "${CMAKE_CURRENT_SOURCE_DIR}/curlmail.cpp")
target_include_directories(bench_smtp PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_compile_definitions(bench_smtp PRIVATE QUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The messenger's sending chain against the bare messaging sender; the SMTP server fixture of the
# tests starts the reference server, so its two sources are built in here too.
quv_add_bench(delivery LIBS quv_messenger quv_framework Qt5::Core Qt5::Network Qt5::Sql)
target_sources(bench_delivery PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/smtptestserver.cpp"
                                      "${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp")
target_include_directories(bench_delivery PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_compile_definitions(bench_delivery PRIVATE QUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

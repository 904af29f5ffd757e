# Mails through the messaging sender and the built-in e-mail plug-in; the SMTP server fixture of
# the tests starts the reference server, so its two sources are built in here too.
quv_add_bench(messaging LIBS quv_framework Qt5::Core Qt5::Network Qt5::Sql)
target_sources(bench_messaging PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/smtptestserver.cpp"
                                       "${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp"
                                       "${CMAKE_CURRENT_SOURCE_DIR}/curlmail.cpp")
target_include_directories(bench_messaging PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
target_compile_definitions(bench_messaging PRIVATE QUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

quv_add_bench(cgi LIBS quv_mobile quv_helpers)
# The CGI program both servers run: the tests' stand-in for the worker program.
add_executable(bench_cgi_child "${CMAKE_SOURCE_DIR}/tests/support/fakes/fakemobile.cpp")
target_link_libraries(bench_cgi_child PRIVATE quv_helpers)
add_dependencies(bench_cgi bench_cgi_child)

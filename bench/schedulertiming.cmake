# The timing of the scheduler program's timed runs against cron and a floor of absolute sleeps;
# bench/schedulertiming.sh drives it. The child is the tests' stand-in under the name the
# scheduler starts, in a folder of its own.
add_executable(bench_schedulertiming_child "${CMAKE_SOURCE_DIR}/tests/support/fakes/fakechild.cpp")
set_target_properties(bench_schedulertiming_child PROPERTIES
  OUTPUT_NAME quvautomation4
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/schedulertiming")
add_executable(bench_schedulertiming_floor "${CMAKE_CURRENT_SOURCE_DIR}/schedulertiming_floor.cpp")
add_dependencies(bench_schedulertiming_floor bench_schedulertiming_child quvschedulerservice)

# Every test that binds, connects to or needs port 8877 free takes one CTest lock and runs in a
# network namespace of its own, never on this host's loopback, where a hardware server or
# another test run may hold the port: GoogleTest programs enter it themselves (hws_gtest's
# PORT, tests/support/port_test_main.cpp), every other command through the launcher
# hws_private_net. Where no namespace can be made, such a test exits 77, skipped, with a line
# that says why.
set(HWS_PORT_LOCK port8877)
set(HWS_SKIPPED 77)

# hws_port_test(NAME COMMAND command...): add_test() of the command inside the launcher, with
# the port lock. A target among the command's words is written $<TARGET_FILE:...>.
function(hws_port_test name)
  cmake_parse_arguments(arg "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND hws_private_net ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${HWS_PORT_LOCK}
                                          SKIP_RETURN_CODE ${HWS_SKIPPED})
endfunction()

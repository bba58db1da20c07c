# End-to-end tests: the shipped DLL loaded and driven as the dashboard does it (the stand-in
# host's view of it, standins/host/plugin_host.h), with the stand-in app-API and log libraries
# installed where the registry says. They read and write the real product key and the real
# registrations of both libraries, so they run in a Wine prefix of their own (e2e-prefix in the
# build directory), as one program: its tests never run beside each other or beside the tests
# of the main prefix. The program links no part of the module itself.
add_executable(e2e_dashboard_test ${CMAKE_CURRENT_LIST_DIR}/dashboard_test.cpp)
target_include_directories(e2e_dashboard_test PRIVATE
    ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/standins ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(e2e_dashboard_test PRIVATE qel_options gtest_main gtest advapi32 ntdll)
add_dependencies(e2e_dashboard_test vvpnplugina standin_vappapia qelloga)
add_test(NAME e2e_dashboard_test
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_own_prefix.sh ${CMAKE_BINARY_DIR}/e2e-prefix
        $<TARGET_FILE:e2e_dashboard_test>)
set_tests_properties(e2e_dashboard_test PROPERTIES TIMEOUT 600)

# The shipped DLL under load, faults and bad input: a program of its own in a prefix of its own
# (load-prefix), so that it never meets the dashboard tests on the real product key.
add_executable(e2e_load_test ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp)
target_include_directories(e2e_load_test PRIVATE
    ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/standins ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(e2e_load_test PRIVATE qel_options gtest_main gtest advapi32 ntdll)
add_dependencies(e2e_load_test vvpnplugina standin_vappapia qelloga)
add_test(NAME e2e_load_test
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_own_prefix.sh ${CMAKE_BINARY_DIR}/load-prefix
        $<TARGET_FILE:e2e_load_test>)
set_tests_properties(e2e_load_test PROPERTIES TIMEOUT 600)

# End-to-end tests: the shipped DLL loaded and driven as the dashboard does it (the stand-in
# host's view of it, standins/host/plugin_host.h), with the stand-in app-API and log libraries
# installed where the registry says. They read and write the real product key and the real
# registrations of both libraries, so each program runs in a Wine prefix of its own (in the
# build directory): its tests never run beside each other, beside another such program or
# beside the tests of the main prefix. The programs link no part of the module itself.
function(qel_e2e_program name source prefix)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
    target_include_directories(${name} PRIVATE
        ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/standins ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE qel_options gtest_main gtest advapi32 ntdll)
    add_dependencies(${name} vvpnplugina standin_vappapia qelloga)
    add_test(NAME ${name}
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_own_prefix.sh ${CMAKE_BINARY_DIR}/${prefix}
            $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

qel_e2e_program(e2e_dashboard_test dashboard_test.cpp e2e-prefix)
# The module under load, faults and bad input.
qel_e2e_program(e2e_load_test load_test.cpp load-prefix)
# Hosts that bend the rules: each a row of one table.
qel_e2e_program(e2e_host_behaviour_test host_behaviour_test.cpp host-prefix)
add_dependencies(e2e_host_behaviour_test detach_host)
# Allocation failures across a whole host scenario, each case in a child process of its own.
qel_e2e_program(e2e_allocation_sweep_test allocation_sweep_test.cpp sweep-prefix)

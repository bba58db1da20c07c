# Tests of the scripts themselves, run by ctest directly (not under Wine).
# scripts/setup run by an ordinary user on a machine without sudo says what to run as root; run
# as root it names the packages and shows apt's lines.
add_test(NAME scripts_setup_without_sudo
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/setup.sh ${CMAKE_SOURCE_DIR} without-sudo)
add_test(NAME scripts_setup_as_root
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/setup.sh ${CMAKE_SOURCE_DIR} as-root)

# The rule for runs in a Wine prefix, on a prefix of its own with a program that exits with a
# given status when it is released.
add_executable(scripts_prefix_probe ${CMAKE_CURRENT_LIST_DIR}/prefix_probe.cpp)
target_link_libraries(scripts_prefix_probe PRIVATE qel_options)
target_link_options(scripts_prefix_probe PRIVATE -municode)
add_test(NAME scripts_prefix_rule
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/prefix_rule.sh ${CMAKE_SOURCE_DIR}
        $<TARGET_FILE:scripts_prefix_probe> ${CMAKE_BINARY_DIR}/scripts-prefix)
set_tests_properties(scripts_prefix_rule PROPERTIES TIMEOUT 600)

# Unknown options and names, --help, a test choice that selects nothing: for every script.
add_test(NAME scripts_arguments
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/arguments.sh ${CMAKE_SOURCE_DIR})

# The stand-in host's path mode refuses empty and relative paths; it shares the prefix above.
add_test(NAME scripts_host_paths
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/host_paths.sh ${CMAKE_SOURCE_DIR}
        $<TARGET_FILE:dashboard_host> ${CMAKE_BINARY_DIR}/scripts-prefix)
set_tests_properties(scripts_prefix_rule scripts_host_paths PROPERTIES RESOURCE_LOCK scripts-prefix)

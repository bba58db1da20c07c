# scripts/setup run by an ordinary user on a machine without sudo says what to run as root.
add_test(NAME scripts_setup_without_sudo
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/setup_without_sudo.sh ${CMAKE_SOURCE_DIR})

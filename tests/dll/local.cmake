# A DLL of the module's replacements for the C++ runtime's thread library calls, with probes that
# use them, for dll_runtime_threads_test; built next to the test executable, in bin/qeltestlibs.
add_library(qeltest_runtime_probe SHARED ${QEL_DLL_RUNTIME_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/testlibs/runtime_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testlibs/runtime_probe.def)
target_include_directories(qeltest_runtime_probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qeltest_runtime_probe PRIVATE qel_options)
set_target_properties(qeltest_runtime_probe PROPERTIES PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/qeltestlibs)
add_dependencies(dll_runtime_threads_test qeltest_runtime_probe)

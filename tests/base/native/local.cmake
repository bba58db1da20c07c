# Small libraries for the library-loading tests: one in a directory of its own with its
# dependency beside it, one without exports. They are built next to the test executable.
set(QEL_TESTLIB_DIR ${CMAKE_BINARY_DIR}/bin/qeltestlibs)
set(QEL_TESTLIB_SRC ${CMAKE_CURRENT_LIST_DIR}/testlibs)

add_library(qeltest_dependency SHARED ${QEL_TESTLIB_SRC}/dependency.c)
add_library(qeltest_library SHARED ${QEL_TESTLIB_SRC}/library.c)
target_link_libraries(qeltest_library PRIVATE qeltest_dependency)
add_library(qeltest_no_export SHARED ${QEL_TESTLIB_SRC}/no_export.c)
foreach(lib qeltest_dependency qeltest_library qeltest_no_export)
    set_target_properties(${lib} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${QEL_TESTLIB_DIR})
    target_link_options(${lib} PRIVATE -static)
endforeach()
add_dependencies(base_native_dll_handle_test qeltest_library qeltest_no_export)

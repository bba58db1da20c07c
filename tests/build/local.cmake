# The shipped DLL is reproducible: a clean build of the DLL alone in a second folder (another
# path, another length) gives the same bytes as this build, and so does its debug file, which the
# DLL's debug link names with its checksum.
add_test(NAME build_reproducible_dll
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DSECOND_DIR=${CMAKE_BINARY_DIR}/reproducible/another-build-folder
        -DFIRST=$<TARGET_FILE:vvpnplugina>
        -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
        -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DALLOW_UNTRANSLATED_FAULTS=${QEL_ALLOW_UNTRANSLATED_FAULTS}
        -P ${CMAKE_CURRENT_LIST_DIR}/reproducible_dll.cmake)
set_tests_properties(build_reproducible_dll PROPERTIES TIMEOUT 1800)

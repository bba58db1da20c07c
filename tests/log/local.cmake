# The build identity generator, checked on the host against git itself.
add_test(NAME log_build_identity_generator
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_BINARY_DIR}/build_identity_check
        -DGENERATOR=${CMAKE_SOURCE_DIR}/cmake/build_identity.cmake
        -P ${CMAKE_SOURCE_DIR}/tests/log/build_identity_check.cmake)

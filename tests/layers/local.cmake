# Nothing in src/ includes from a layer above its own; the check itself is tested on a planted tree.
add_test(NAME layers_include_check
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
add_test(NAME layers_include_check_refuses_planted
    COMMAND ${CMAKE_COMMAND} -DFIXTURE=${CMAKE_CURRENT_LIST_DIR}/planted
        -DCHECKER=${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
        -P ${CMAKE_CURRENT_LIST_DIR}/check_layers_planted.cmake)

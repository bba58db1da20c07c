# Sibling modules for the module loader's tests, and the counter library they report to. All go
# to bin/standins/siblings/, a directory of their own.
set(QEL_SIBLING_DIR ${QEL_STANDIN_DIR}/siblings)
set(QEL_SIBLING_SRC ${CMAKE_CURRENT_LIST_DIR})

add_library(qelsib_counter SHARED ${QEL_SIBLING_SRC}/sibling_counter.c)
add_custom_target(qel_siblings)

# qel_sibling(name flag...): one stand-in built from sibling.c with the given QELSIB_WITH_ flags.
function(qel_sibling name)
    add_library(${name} SHARED ${QEL_SIBLING_SRC}/sibling.c)
    target_compile_definitions(${name} PRIVATE QELSIB_MODULE=${name} ${ARGN})
    target_link_libraries(${name} PRIVATE qelsib_counter)
    set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${QEL_SIBLING_DIR})
    target_link_options(${name} PRIVATE -static)
    add_dependencies(qel_siblings ${name})
endfunction()

qel_sibling(qelsib_object2 QELSIB_WITH_OBJECT2 QELSIB_WITH_INIT QELSIB_WITH_FINISH)
qel_sibling(qelsib_object1 QELSIB_WITH_OBJECT1 QELSIB_WITH_INIT QELSIB_WITH_FINISH)
qel_sibling(qelsib_both QELSIB_WITH_OBJECT2 QELSIB_WITH_OBJECT1 QELSIB_WITH_INIT QELSIB_WITH_FINISH)
qel_sibling(qelsib_init_only QELSIB_WITH_OBJECT2 QELSIB_WITH_INIT)
qel_sibling(qelsib_init_fails QELSIB_WITH_OBJECT2 QELSIB_WITH_INIT QELSIB_WITH_INIT_FAILS QELSIB_WITH_FINISH)
qel_sibling(qelsib_not_supported QELSIB_WITH_OBJECT2 QELSIB_WITH_NOT_SUPPORTED QELSIB_WITH_INIT QELSIB_WITH_FINISH)
qel_sibling(qelsib_no_object QELSIB_WITH_INIT QELSIB_WITH_FINISH)
qel_sibling(qelsib_gate QELSIB_WITH_OBJECT2 QELSIB_WITH_INIT QELSIB_WITH_GATE QELSIB_WITH_FINISH)

set_target_properties(qelsib_counter PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${QEL_SIBLING_DIR})
target_link_options(qelsib_counter PRIVATE -static)
add_dependencies(qel_siblings qelsib_counter)

# The log library, qelloga.dll, in bin/standins/. Its record texts and status names are built in
# from the module's own lists, so an edited catalogue shows at the next build.
set(QEL_QELLOGA_SRC ${CMAKE_CURRENT_LIST_DIR})
set(QEL_QELLOGA_GENERATED ${CMAKE_BINARY_DIR}/generated/qelloga)
file(MAKE_DIRECTORY ${QEL_QELLOGA_GENERATED})
add_custom_command(
    OUTPUT ${QEL_QELLOGA_GENERATED}/qelloga_record_texts.inc
           ${QEL_QELLOGA_GENERATED}/qelloga_status_names.inc
    COMMAND ${CMAKE_COMMAND} -DRECORDS=${CMAKE_SOURCE_DIR}/src/log/record_texts.txt
        -DSTATUS=${CMAKE_SOURCE_DIR}/src/base/qel_status.h -DOUT=${QEL_QELLOGA_GENERATED}
        -P ${QEL_QELLOGA_SRC}/generate.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/src/log/record_texts.txt ${CMAKE_SOURCE_DIR}/src/base/qel_status.h
        ${QEL_QELLOGA_SRC}/generate.cmake
    VERBATIM)
add_custom_target(qelloga_generated DEPENDS
    ${QEL_QELLOGA_GENERATED}/qelloga_record_texts.inc
    ${QEL_QELLOGA_GENERATED}/qelloga_status_names.inc)

add_library(qelloga SHARED
    ${QEL_QELLOGA_SRC}/qelloga.cpp
    ${QEL_QELLOGA_SRC}/record_line.cpp
    ${QEL_QELLOGA_SRC}/record_catalogue.cpp
    ${QEL_QELLOGA_SRC}/qelloga.def)
add_dependencies(qelloga qelloga_generated)
target_include_directories(qelloga PRIVATE ${QEL_QELLOGA_GENERATED})
target_link_libraries(qelloga PRIVATE qel_options)
set_target_properties(qelloga PROPERTIES PREFIX "" OUTPUT_NAME qelloga
    RUNTIME_OUTPUT_DIRECTORY ${QEL_STANDIN_DIR})

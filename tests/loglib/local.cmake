# The log binding's tests see the stand-in log library's control header, and its record
# catalogue parser and line formatter are built into the tests that check them directly.
set(QEL_QELLOGA_SOURCES ${CMAKE_SOURCE_DIR}/standins/qelloga)
foreach(t loglib_record_catalogue_test loglib_qelloga_standin_test)
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/standins)
endforeach()

# The record catalogue check reads the source tree (through Wine's Z: drive).
target_sources(loglib_record_catalogue_test PRIVATE ${QEL_QELLOGA_SOURCES}/record_catalogue.cpp)
target_compile_definitions(loglib_record_catalogue_test PRIVATE
    QEL_SOURCE_ROOT="Z:${CMAKE_SOURCE_DIR}")

add_dependencies(loglib_qelloga_standin_test qelloga)

# The stand-in's argument decoder and line format, tested directly.
target_sources(loglib_record_line_test PRIVATE ${QEL_QELLOGA_SOURCES}/record_line.cpp)
target_include_directories(loglib_record_line_test PRIVATE ${CMAKE_SOURCE_DIR}/standins
    ${CMAKE_BINARY_DIR}/generated/qelloga)
add_dependencies(loglib_record_line_test qelloga_generated)

# A library named qelloga.dll to plant where none may be loaded from; it marks its own load.
add_library(qelloga_planted SHARED ${CMAKE_CURRENT_LIST_DIR}/testlibs/planted_qelloga.c)
set_target_properties(qelloga_planted PROPERTIES PREFIX "" OUTPUT_NAME qelloga
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/loglibtest/planted)
target_link_options(qelloga_planted PRIVATE -static)

foreach(t loglib_log_library_test loglib_log_configuration_test)
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/standins)
    add_dependencies(${t} qelloga qelloga_planted)
endforeach()

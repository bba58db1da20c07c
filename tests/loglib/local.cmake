# The record catalogue check reads the source tree (through Wine's Z: drive) and parses the
# catalogue with the stand-in log library's own parser.
target_sources(loglib_record_catalogue_test PRIVATE
    ${CMAKE_SOURCE_DIR}/standins/qelloga/record_catalogue.cpp)
target_include_directories(loglib_record_catalogue_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_definitions(loglib_record_catalogue_test PRIVATE
    QEL_SOURCE_ROOT="Z:${CMAKE_SOURCE_DIR}")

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

# The module's core in a DLL of its own, with the module's entry function, and a host process
# for it: what happens at the last finish, at an unload and at process termination can only be
# seen in a real DLL. Both go to bin/loglibtest/.
set(QEL_LOGLIB_TESTBIN ${CMAKE_BINARY_DIR}/bin/loglibtest)
add_library(qellogprobe SHARED ${CMAKE_SOURCE_DIR}/src/dll/dll_main.cpp ${QEL_DLL_RUNTIME_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/testlibs/log_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/testlibs/log_probe.def)
target_link_libraries(qellogprobe PRIVATE -Wl,--whole-archive qelcore -Wl,--no-whole-archive
    qel_options ntdll)
set_target_properties(qellogprobe PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${QEL_LOGLIB_TESTBIN})
add_executable(qellog_probe_host ${CMAKE_CURRENT_LIST_DIR}/testlibs/probe_host.cpp)
target_include_directories(qellog_probe_host PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_link_options(qellog_probe_host PRIVATE -municode -static)
set_target_properties(qellog_probe_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QEL_LOGLIB_TESTBIN})

target_include_directories(loglib_log_binding_dll_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
add_dependencies(loglib_log_binding_dll_test qelloga qelloga_planted qellogprobe qellog_probe_host
    vvpnplugina)

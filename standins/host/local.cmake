# The stand-in dashboard host: a console program that loads vvpnplugina.dll as the dashboard does.
# It names statuses with the stand-in log library's table of the module's codes.
add_executable(dashboard_host ${CMAKE_CURRENT_LIST_DIR}/dashboard_host.cpp
    ${CMAKE_SOURCE_DIR}/standins/qelloga/record_line.cpp)
target_include_directories(dashboard_host PRIVATE ${CMAKE_SOURCE_DIR}/standins
    ${CMAKE_BINARY_DIR}/generated/qelloga)
target_compile_options(dashboard_host PRIVATE -O2 -Wall -Wextra -Werror -municode)
target_compile_definitions(dashboard_host PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
    _WIN32_WINNT=0x0A00)
target_link_options(dashboard_host PRIVATE -static -municode)
target_link_libraries(dashboard_host PRIVATE advapi32)
set_target_properties(dashboard_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QEL_STANDIN_DIR})
add_dependencies(dashboard_host vvpnplugina standin_vappapia qelloga qelloga_generated)

# A host DLL whose entry function releases a plug-in object it was given, under the loader lock.
add_library(detach_host SHARED ${CMAKE_CURRENT_LIST_DIR}/detach_host.c)
target_compile_options(detach_host PRIVATE -O2 -Wall -Wextra -Werror)
target_link_options(detach_host PRIVATE -static)
set_target_properties(detach_host PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${QEL_STANDIN_DIR})

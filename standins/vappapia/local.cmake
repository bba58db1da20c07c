# The dashboard's app-API library, vappapia.dll: the full stand-in in bin/standins/, and variants
# that lack one export each (for the binding failures) in bin/standins/vappapia-without/<export>/.
# One source; each build's exports come from a .def file written here.
set(QEL_VAPPAPIA_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QEL_VAPPAPIA_EXPORTS
    VAppApi_Initialize VAppApi_Terminate VAppApi_Update VAppApi_Delete
    VAppApi_StartTransaction VAppApi_CommitTransaction VAppApi_CancelTransaction
    VAppApi_RegisterCallback VAppApi_UnregisterCallback VAppApi_SetConnectionWaiting
    VAppApi_ReportPossibleActions VAppApi_ReportActionProgress VAppApi_ReportActionResult
    VAppApi_RegisterActionCallback VAppApi_RegisterMessageCallback
    VAppApi_SendResponseToMessage VAppApi_RegisterReloadCallback
    VAppApi_UnregisterReloadCallback VAppApi_UnregisterActionCallback VAppApi_DoVorAction
    VAppApi_CancelVorAction VAppApi_RegisterRemoveCallback VAppApi_UnregisterRemoveCallback
    VAppApi_GetData)
set(QEL_VAPPAPIA_TEST_EXPORTS
    StandIn_JournalLength StandIn_JournalEntry StandIn_ClearJournal StandIn_Reset StandIn_View
    StandIn_FailNext StandIn_HoldNext StandIn_SetSignal StandIn_SetObserver
    StandIn_LiveConnections)
# One from each kind of binding failure: the first and second slot and the connection-waiting
# export (their lookup status is reported), the first of the optional groups, one in the middle
# and the last export.
set(QEL_VAPPAPIA_OMITTED
    VAppApi_Initialize VAppApi_Terminate VAppApi_SetConnectionWaiting
    VAppApi_ReportPossibleActions VAppApi_SendResponseToMessage VAppApi_GetData)

function(qel_vappapia_build target outputDir omitted)
    set(def "LIBRARY \"vappapia.dll\"\nEXPORTS\n")
    foreach(name ${QEL_VAPPAPIA_EXPORTS} ${QEL_VAPPAPIA_TEST_EXPORTS})
        if(NOT name STREQUAL omitted)
            string(APPEND def "    ${name}\n")
        endif()
    endforeach()
    set(defFile ${CMAKE_BINARY_DIR}/standins/vappapia/${target}.def)
    file(CONFIGURE OUTPUT ${defFile} CONTENT "${def}")
    add_library(${target} SHARED ${QEL_VAPPAPIA_DIR}/vappapia.c ${defFile})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME vappapia
        RUNTIME_OUTPUT_DIRECTORY ${outputDir}
        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standins/vappapia/${target})
    target_compile_options(${target} PRIVATE -O2 -Wall -Wextra -Werror)
    target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
    target_link_options(${target} PRIVATE -static)
endfunction()

qel_vappapia_build(standin_vappapia ${QEL_STANDIN_DIR} "")
set(QEL_VAPPAPIA_TARGETS standin_vappapia)
foreach(omitted ${QEL_VAPPAPIA_OMITTED})
    qel_vappapia_build(standin_vappapia_without_${omitted}
        ${QEL_STANDIN_DIR}/vappapia-without/${omitted} ${omitted})
    list(APPEND QEL_VAPPAPIA_TARGETS standin_vappapia_without_${omitted})
endforeach()

# Tests include vappapia/vappapia_standin.h and vappapia/vappapia_client.h; those that load the
# stand-in from its path need it built.
target_include_directories(qel_test_support INTERFACE ${CMAKE_SOURCE_DIR}/standins)
foreach(user appapi_app_api_binder_test plugin_vpn_state_provider_test plugin_vpn_plugin_test
        e2e_load_test)
    if(TARGET ${user})
        add_dependencies(${user} ${QEL_VAPPAPIA_TARGETS})
    endif()
endforeach()

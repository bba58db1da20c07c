# The layer check must refuse each planted include of the fixture tree, and only those.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECKER}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with upward includes:\n${out}")
endif()
set(expected
    "nt/nt_uses_base.h -> base/qel_status.h: the native declarations"
    "base/text/text_uses_plugin.h -> plugin/vpn_plugin.h: base/text includes from the higher layer plugin"
    "base/native/native_uses_registry.h -> base/registry/registry_key.h: base/native includes from the higher layer base/registry"
    "appapi/appapi_uses_loglib.h -> loglib/log_library.h: appapi includes from its sibling loglib"
    "module/bare_include.h -> module_entry.h: not a header of any layer"
    "5 include\\(s\\) break the layering")
foreach(line ${expected})
    if(NOT out MATCHES "${line}")
        message(FATAL_ERROR "missing: ${line}\noutput:\n${out}")
    endif()
endforeach()
if(out MATCHES "log/downward.h")
    message(FATAL_ERROR "a downward include was refused:\n${out}")
endif()

# Worker threads turn hardware faults into throws (base/native/worker_thread), which is sound
# only when the compiler lets every trapping instruction throw. clang accepts
# -fnon-call-exceptions for this target and ignores it: a translated fault then skips the
# destructors of the frames it leaves, without a word. So the configure step builds
# cmake/fault_translation_check.cpp with the product's options, runs it under Wine and refuses
# the compiler when a destructor did not run. QEL_ALLOW_UNTRANSLATED_FAULTS builds anyway (the
# clang test build): QEL_NO_FAULT_TRANSLATION then holds the reason and tests of translation
# skip with it. The answer is kept per build folder until the compiler or the check changes.
option(QEL_ALLOW_UNTRANSLATED_FAULTS
    "Build with a compiler that cannot translate hardware faults (tests of translation skip)" OFF)

function(qel_check_fault_translation target)
    set(source ${CMAKE_SOURCE_DIR}/cmake/fault_translation_check.cpp)
    file(SHA256 ${source} sourceHash)
    set(key "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${QEL_FAULT_OPTIONS} ${sourceHash}")
    if(NOT "${QEL_FAULT_TRANSLATION_KEY}" STREQUAL "${key}")
        qel_run_fault_translation_check(${source})
        set(QEL_FAULT_TRANSLATION_KEY "${key}" CACHE INTERNAL "")
    endif()
    if(QEL_FAULT_TRANSLATION_FAILURE STREQUAL "")
        message(STATUS "Fault translation check: destructors run")
        return()
    endif()
    if(NOT QEL_ALLOW_UNTRANSLATED_FAULTS)
        # Checked again at the next configure, once the compiler or its options are fixed.
        unset(QEL_FAULT_TRANSLATION_KEY CACHE)
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot translate hardware faults: "
            "${QEL_FAULT_TRANSLATION_FAILURE}\nBuild with GCC, or configure with "
            "-DQEL_ALLOW_UNTRANSLATED_FAULTS=ON for a build whose fault translation is not to "
            "be used.")
    endif()
    message(WARNING "Fault translation does not work with this compiler; its tests skip: "
        "${QEL_FAULT_TRANSLATION_FAILURE}")
    target_compile_definitions(${target} INTERFACE
        "QEL_NO_FAULT_TRANSLATION=\"${QEL_FAULT_TRANSLATION_FAILURE}\"")
endfunction()

# Sets QEL_FAULT_TRANSLATION_FAILURE in the cache: empty when the check passed, else what it saw.
# A check that could not be built or run at all stops the configure whatever the option says.
function(qel_run_fault_translation_check source)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(FATAL_ERROR "The fault translation check runs under Wine: configure with "
            "-DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 (scripts/build does).")
    endif()
    set(dir ${CMAKE_BINARY_DIR}/fault_translation_check)
    set(exe ${dir}/fault_translation_check.exe)
    file(REMOVE ${exe})
    try_compile(built ${dir}/build SOURCES ${source}
        COMPILE_DEFINITIONS ${QEL_FAULT_OPTIONS}
        LINK_OPTIONS -static
        CXX_STANDARD 20
        OUTPUT_VARIABLE buildLog
        COPY_FILE ${exe})
    if(NOT built)
        message(FATAL_ERROR "The fault translation check did not build:\n${buildLog}")
    endif()
    # Never the user's own Wine prefix; the same defaults as scripts/env.sh.
    if(NOT DEFINED ENV{WINEPREFIX})
        set(ENV{WINEPREFIX} ${CMAKE_BINARY_DIR}/wineprefix)
    endif()
    if(NOT DEFINED ENV{WINEDEBUG})
        set(ENV{WINEDEBUG} -all)
    endif()
    if(NOT DEFINED ENV{WINEDLLOVERRIDES})
        set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;winedbg.exe=d")
    endif()
    # Output goes to a file: Wine's services keep inherited pipes open after the program ends.
    message(STATUS "Fault translation check: running under Wine")
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${exe}
        INPUT_FILE /dev/null
        OUTPUT_FILE ${dir}/output.txt
        ERROR_FILE ${dir}/output.txt
        TIMEOUT 300
        RESULT_VARIABLE result)
    file(READ ${dir}/output.txt output)
    string(STRIP "${output}" output)
    if(result EQUAL 0 AND output MATCHES "translated: destructors ran")
        set(failure "")
    elseif(output MATCHES "untranslated: ([^\n]*)")
        set(failure "${CMAKE_MATCH_1}")
    elseif(output MATCHES "terminate called")
        set(failure "a fault in the frame of its handler ended in std::terminate")
    else()
        message(FATAL_ERROR "The fault translation check could not run (${result}):\n${output}")
    endif()
    set(QEL_FAULT_TRANSLATION_FAILURE "${failure}" CACHE INTERNAL "")
endfunction()

# Builds the DLL target of SOURCE_DIR in SECOND_DIR from nothing, with the first build's
# toolchain and settings, and compares vvpnplugina.dll and its debug file with FIRST's. The second
# folder is removed afterwards, also on failure.
#
#   cmake -DSOURCE_DIR=<checkout> -DSECOND_DIR=<folder> -DFIRST=<dll> -DTOOLCHAIN=<file>
#         -DEMULATOR=<wine> -DBUILD_TYPE=<type> [-DALLOW_UNTRANSLATED_FAULTS=ON]
#         -P reproducible_dll.cmake

foreach(name SOURCE_DIR SECOND_DIR FIRST TOOLCHAIN EMULATOR BUILD_TYPE)
    if(NOT ${name})
        message(FATAL_ERROR "reproducible_dll.cmake needs ${name}")
    endif()
endforeach()

function(fail text)
    file(REMOVE_RECURSE ${SECOND_DIR})
    message(FATAL_ERROR "${text}")
endfunction()

file(REMOVE_RECURSE ${SECOND_DIR})
set(options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_CROSSCOMPILING_EMULATOR=${EMULATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
if(ALLOW_UNTRANSLATED_FAULTS)
    list(APPEND options -DQEL_ALLOW_UNTRANSLATED_FAULTS=ON)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SECOND_DIR} -G Ninja ${options}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    fail("configuring the second build failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SECOND_DIR} --target vvpnplugina
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    fail("building the DLL in the second folder failed:\n${output}")
endif()

set(differing "")
foreach(suffix "" ".debug")
    set(first ${FIRST}${suffix})
    set(second ${SECOND_DIR}/bin/vvpnplugina.dll${suffix})
    file(SHA256 ${first} firstHash)
    file(SHA256 ${second} secondHash)
    if(NOT firstHash STREQUAL secondHash)
        file(SIZE ${first} firstSize)
        file(SIZE ${second} secondSize)
        string(APPEND differing "  vvpnplugina.dll${suffix}: ${firstSize} bytes ${firstHash}\n"
            "    second build: ${secondSize} bytes ${secondHash}\n")
    endif()
endforeach()
file(REMOVE_RECURSE ${SECOND_DIR})
if(differing)
    message(FATAL_ERROR "two builds of one commit differ:\n${differing}")
endif()
message(STATUS "the DLL and its debug file are the same in both builds")

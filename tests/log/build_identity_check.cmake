# Runs the build identity generator twice: on the source tree, where it must give HEAD's id and
# commit count when the tree is a checkout, and on an empty directory, where it must fall back.
#   cmake -DSOURCE_DIR=<dir> -DWORK_DIR=<scratch dir> -DGENERATOR=<script> -P build_identity_check.cmake

function(read_identity header outNumber outRevision)
    file(STRINGS ${header} numberLine REGEX "^#define QEL_BUILD_NUMBER ")
    file(STRINGS ${header} revisionLine REGEX "^#define QEL_SOURCE_REVISION ")
    string(REGEX REPLACE "^#define QEL_BUILD_NUMBER ([0-9]+)$" "\\1" number "${numberLine}")
    string(REGEX REPLACE "^#define QEL_SOURCE_REVISION L\"([0-9a-f]*)\"$" "\\1" revision
        "${revisionLine}")
    set(${outNumber} "${number}" PARENT_SCOPE)
    set(${outRevision} "${revision}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/empty)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/empty
    -DOUTPUT=${WORK_DIR}/fallback.h -P ${GENERATOR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed outside a checkout: ${result}")
endif()
read_identity(${WORK_DIR}/fallback.h number revision)
if(NOT number STREQUAL "1" OR NOT revision STREQUAL "0000000000000000000000000000000000000000")
    message(FATAL_ERROR "fallback identity is '${number}' '${revision}'")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR}
    -DOUTPUT=${WORK_DIR}/source.h -P ${GENERATOR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed on the source tree: ${result}")
endif()
read_identity(${WORK_DIR}/source.h number revision)

find_program(GIT git)
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE r1)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-list --count HEAD
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE r2)
    if(r1 EQUAL 0 AND r2 EQUAL 0)
        if(NOT revision STREQUAL head OR NOT number STREQUAL count)
            message(FATAL_ERROR "identity '${number}' '${revision}', checkout '${count}' '${head}'")
        endif()
    endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

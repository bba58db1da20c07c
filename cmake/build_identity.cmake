# Writes the build identity header for the checkout at SOURCE_DIR into OUTPUT:
#   QEL_BUILD_NUMBER     commits reachable from HEAD
#   QEL_SOURCE_REVISION  HEAD's 40-digit id, as UTF-16 text
# Outside a checkout of SOURCE_DIR itself (no .git, no git, no commit, or SOURCE_DIR lying inside
# some other repository) the build number is 1 and the revision forty zeros. OUTPUT is rewritten
# only when its content changes, so an unchanged commit rebuilds nothing.
#
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file> -P build_identity.cmake

if(NOT SOURCE_DIR OR NOT OUTPUT)
    message(FATAL_ERROR "build_identity.cmake needs SOURCE_DIR and OUTPUT")
endif()

set(number 1)
set(revision 0000000000000000000000000000000000000000)

# A repository chosen by the caller's environment must not stand in for this one.
unset(ENV{GIT_DIR})
unset(ENV{GIT_WORK_TREE})

find_program(QEL_GIT git)
if(QEL_GIT)
    execute_process(COMMAND ${QEL_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
        RESULT_VARIABLE result OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 0)
        get_filename_component(top "${top}" REALPATH)
        get_filename_component(source "${SOURCE_DIR}" REALPATH)
    endif()
    if(result EQUAL 0 AND top STREQUAL source)
        execute_process(COMMAND ${QEL_GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD^{commit}
            RESULT_VARIABLE r1 OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${QEL_GIT} -C ${SOURCE_DIR} rev-list --count HEAD
            RESULT_VARIABLE r2 OUTPUT_VARIABLE count ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        # Nine digits at most keeps the count a positive 32-bit value.
        if(r1 EQUAL 0 AND r2 EQUAL 0 AND head MATCHES "^[0-9a-f]+$"
                AND count MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
            string(LENGTH "${head}" length)
            if(length EQUAL 40)
                set(number ${count})
                set(revision ${head})
            endif()
        endif()
    endif()
endif()

set(content "// Generated at build time from the source checkout; do not edit.
#pragma once
#define QEL_BUILD_NUMBER ${number}
#define QEL_SOURCE_REVISION L\"${revision}\"
")

set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
    file(WRITE ${OUTPUT} "${content}")
endif()

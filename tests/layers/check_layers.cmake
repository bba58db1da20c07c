# Fails when a file under ROOT/src includes from a layer above its own, from a sibling layer, or
# names a header outside the layers. Run as: cmake -DROOT=<tree> -P check_layers.cmake
#
# Layers, lowest first. Folders with the same rank are siblings and may not include each other.
# Files directly in base/ are its foot (status codes, shared instances).
set(QEL_LAYERS
    "nt:0"
    "base:10" "base/text:11" "base/native:12" "base/security:13"
    "base/registry:14" "base/files:14" "base/folders:15"
    "module:20" "log:30" "loader:40" "appapi:50" "loglib:50" "plugin:60" "dll:70")
# Generated at build time, below everything.
set(QEL_OUTSIDE_LAYERS "qel_build_identity.h")

if(NOT ROOT)
    message(FATAL_ERROR "ROOT is not set")
endif()

# Layer of a path relative to src/: the longest listed folder that holds it.
function(qel_layer_of rel outName outRank)
    set(best "")
    set(bestRank "")
    foreach(entry ${QEL_LAYERS})
        string(REPLACE ":" ";" pair "${entry}")
        list(GET pair 0 name)
        list(GET pair 1 rank)
        string(LENGTH "${name}/" len)
        string(SUBSTRING "${rel}" 0 ${len} head)
        if(head STREQUAL "${name}/")
            string(LENGTH "${best}" bestLen)
            if(len GREATER bestLen)
                set(best "${name}")
                set(bestRank "${rank}")
            endif()
        endif()
    endforeach()
    set(${outName} "${best}" PARENT_SCOPE)
    set(${outRank} "${bestRank}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}/src" "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/src/*.c")
set(violations 0)
foreach(rel ${files})
    qel_layer_of("${rel}" layer rank)
    if(layer STREQUAL "")
        message("${rel}: not in any layer")
        math(EXPR violations "${violations} + 1")
        continue()
    endif()
    file(STRINGS "${ROOT}/src/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
        list(FIND QEL_OUTSIDE_LAYERS "${target}" outside)
        if(NOT outside EQUAL -1)
            continue()
        endif()
        qel_layer_of("${target}" targetLayer targetRank)
        if(targetLayer STREQUAL "")
            message("${rel} -> ${target}: not a header of any layer")
            math(EXPR violations "${violations} + 1")
        elseif(layer STREQUAL "nt" AND NOT targetLayer STREQUAL "nt")
            message("${rel} -> ${target}: the native declarations use nothing of ours")
            math(EXPR violations "${violations} + 1")
        elseif(targetRank GREATER rank)
            message("${rel} -> ${target}: ${layer} includes from the higher layer ${targetLayer}")
            math(EXPR violations "${violations} + 1")
        elseif(targetRank EQUAL rank AND NOT targetLayer STREQUAL layer)
            message("${rel} -> ${target}: ${layer} includes from its sibling ${targetLayer}")
            math(EXPR violations "${violations} + 1")
        endif()
    endforeach()
endforeach()

if(violations GREATER 0)
    message(FATAL_ERROR "${violations} include(s) break the layering")
endif()
list(LENGTH files count)
message("layers: ${count} files, every include points down")

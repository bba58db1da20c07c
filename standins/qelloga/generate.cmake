# Writes the stand-in log library's built-in tables: the record catalogue as one raw string and
# the status names from the module's list of status codes.
# Run as: cmake -DRECORDS=<record_texts.txt> -DSTATUS=<qel_status.h> -DOUT=<dir> -P generate.cmake
file(READ "${RECORDS}" records)
if(records MATCHES "\\)qelrecords\"")
    message(FATAL_ERROR "${RECORDS} holds the text that ends the embedded string")
endif()
file(WRITE "${OUT}/qelloga_record_texts.inc.new" "R\"qelrecords(${records})qelrecords\"\n")

file(READ "${STATUS}" statusHeader)
string(REGEX MATCHALL "QEL_[EIW]_[A-Z0-9_]+ = makeStatus\\(0x[0-9A-Fa-f]+\\)" rows "${statusHeader}")
set(names "")
foreach(row ${rows})
    string(REGEX REPLACE "^(QEL_[A-Z0-9_]+) = makeStatus\\((0x[0-9A-Fa-f]+)\\)$" "{\\2u, \"\\1\"},\n"
        line "${row}")
    string(APPEND names "${line}")
endforeach()
file(WRITE "${OUT}/qelloga_status_names.inc.new" "${names}")

# Only a changed table touches its file, so an unchanged one rebuilds nothing.
foreach(name qelloga_record_texts.inc qelloga_status_names.inc)
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}/${name}.new" "${OUT}/${name}")
    file(REMOVE "${OUT}/${name}.new")
endforeach()

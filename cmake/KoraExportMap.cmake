# cmake -DINPUTS=<file> -DNM=<nm> -DMAP=<out.map> -DLIST=<out.txt> -P KoraExportMap.cmake
#
# Writes the linker version script of the hardware engine library: a symbol
# is exported when one of the archives defines it with C linkage and one of
# the public headers names it. Everything else (C++ code, helpers with
# external linkage, the register file of the rig) stays local, so a new
# function declared in a public header is exported without touching a list.
#
# INPUTS sets ARCHIVES (the static archives linked whole into the library)
# and HEADERS (the public headers).
include(${INPUTS})

# Every identifier the public headers use outside comments.
set(words "")
foreach(h ${HEADERS})
  file(READ ${h} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" " " text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" ids "${text}")
  list(APPEND words ${ids})
endforeach()
list(REMOVE_DUPLICATES words)

# Defined global symbols of the archives, POSIX format: "name type value size".
set(symbols "")
foreach(a ${ARCHIVES})
  execute_process(COMMAND ${NM} -g -P --defined-only ${a}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "export map: ${NM} failed on ${a}: ${err}")
  endif()
  string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_]* [TDBRGSVW] " found "${out}")
  foreach(f ${found})
    string(REGEX REPLACE "^\n?([A-Za-z0-9_]+) .*" "\\1" name "${f}")
    list(APPEND symbols ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)

set(exported "")
foreach(s ${symbols})
  # Mangled C++ names never appear as words of a header.
  list(FIND words ${s} at)
  if(NOT at EQUAL -1)
    list(APPEND exported ${s})
  endif()
endforeach()
list(LENGTH exported n)
if(n EQUAL 0)
  message(FATAL_ERROR "export map: no public symbol found in ${ARCHIVES}")
endif()

set(map "/* Generated from the public headers: the library's C interface. */\n{\n  global:\n")
set(lst "")
foreach(s ${exported})
  string(APPEND map "    ${s};\n")
  string(APPEND lst "${s}\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")

file(WRITE ${MAP} "${map}")
file(WRITE ${LIST} "${lst}")

# The hardware engine library: the hardware engine, the middleware under it
# and the register access library it calls, linked whole into one shared
# library (libkora-hwengine.so) that exports the C interface of the public
# headers and nothing else. voicetest and an outer board main link it; the
# tests keep linking the static archives, whose internals they reach.

# Public headers, with the folder each is installed under (below
# include/kora, the same relative path as in this tree, so that both the
# tree-rooted and the sibling includes of the headers resolve).
file(GLOB KORA_LIB_PUBLIC_HEADERS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/CoreServiceSDK/FundamentLib/*.h
     ${CMAKE_SOURCE_DIR}/DataCrossBar/*.h
     ${CMAKE_SOURCE_DIR}/CoreDataManager/*.h
     ${CMAKE_SOURCE_DIR}/Firmware/FirmwareClientEngine/*.h)
file(GLOB_RECURSE kora_hw_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Firmware/HardwareEngine/*.h)
list(APPEND KORA_LIB_PUBLIC_HEADERS ${kora_hw_headers})
# The register access library's header sits at the include root, where the
# FPGA interface's "RegisterAccess.h" finds it (on the board it comes with
# the FPGA's own library).
set(KORA_LIB_REGACCESS_HEADER ${CMAKE_SOURCE_DIR}/sim/fpga/RegisterAccess.h)
list(APPEND KORA_LIB_PUBLIC_HEADERS ${KORA_LIB_REGACCESS_HEADER})
list(SORT KORA_LIB_PUBLIC_HEADERS)
set(KORA_LIB_PUBLIC_HEADERS ${KORA_LIB_PUBLIC_HEADERS} CACHE INTERNAL "")

set(kora_lib_archives kora_hwengine kora_fwclient kora_coredata kora_dataxbar kora_fundament)
if(TARGET kora_regaccess)
  list(APPEND kora_lib_archives kora_regaccess)
endif()

# The version script, made from the archives once they are built.
set(kora_map ${CMAKE_BINARY_DIR}/kora-hwengine.map)
set(kora_exports ${CMAKE_BINARY_DIR}/kora-hwengine.exports)
set(kora_map_inputs "set(HEADERS \"${KORA_LIB_PUBLIC_HEADERS}\")\nset(ARCHIVES \"")
set(kora_archive_files "")
foreach(a ${kora_lib_archives})
  string(APPEND kora_map_inputs "$<TARGET_FILE:${a}>;")
  list(APPEND kora_archive_files $<TARGET_FILE:${a}>)
endforeach()
string(APPEND kora_map_inputs "\")\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kora-hwengine-map-inputs.cmake CONTENT "${kora_map_inputs}")
add_custom_command(
  OUTPUT ${kora_map} ${kora_exports}
  COMMAND ${CMAKE_COMMAND} -DINPUTS=${CMAKE_BINARY_DIR}/kora-hwengine-map-inputs.cmake
          -DNM=${CMAKE_NM} -DMAP=${kora_map} -DLIST=${kora_exports}
          -P ${CMAKE_SOURCE_DIR}/cmake/KoraExportMap.cmake
  DEPENDS ${kora_lib_archives} ${kora_archive_files} ${KORA_LIB_PUBLIC_HEADERS}
          ${CMAKE_SOURCE_DIR}/cmake/KoraExportMap.cmake
  COMMENT "Collecting the exported C interface of the hardware engine library"
  VERBATIM)
add_custom_target(kora_hwengine_map DEPENDS ${kora_map})

add_library(kora_hwengine_shared SHARED ${CMAKE_SOURCE_DIR}/cmake/kora_library_unit.c)
set_target_properties(kora_hwengine_shared PROPERTIES
    OUTPUT_NAME kora-hwengine LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${kora_map})
add_dependencies(kora_hwengine_shared kora_hwengine_map ${kora_lib_archives})
set(kora_whole "")
foreach(a ${kora_lib_archives})
  list(APPEND kora_whole $<TARGET_FILE:${a}>)
endforeach()
target_link_options(kora_hwengine_shared PRIVATE
    "LINKER:--version-script=${kora_map}"
    "LINKER:--whole-archive" ${kora_whole} "LINKER:--no-whole-archive")
if(NOT KORA_SANITIZE)
  # Sanitizer runtimes come with the executable, so only plain builds can
  # insist that the library resolves everything it uses.
  target_link_options(kora_hwengine_shared PRIVATE "LINKER:--no-undefined")
endif()
target_link_libraries(kora_hwengine_shared PRIVATE PkgConfig::ALSA PkgConfig::TINYXML2
                      Threads::Threads m rt)
target_include_directories(kora_hwengine_shared INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/sim/fpga>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kora>)
# The public headers use ALSA's types.
target_link_libraries(kora_hwengine_shared INTERFACE PkgConfig::ALSA)

# Installed: the library, its headers and a pkg-config file, so that a board
# main outside this tree builds with `pkg-config --cflags --libs kora-hwengine`.
install(TARGETS kora_hwengine_shared
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT board)
foreach(h ${KORA_LIB_PUBLIC_HEADERS})
  if(h STREQUAL KORA_LIB_REGACCESS_HEADER)
    set(dest ${CMAKE_INSTALL_INCLUDEDIR}/kora)
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${h})
    get_filename_component(reldir ${rel} DIRECTORY)
    set(dest ${CMAKE_INSTALL_INCLUDEDIR}/kora/${reldir})
  endif()
  install(FILES ${h} DESTINATION ${dest} COMPONENT board)
endforeach()
# The file names its prefix relative to where it lies, so an installed tree
# can be moved (a scratch prefix, a package root).
file(RELATIVE_PATH KORA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kora-hwengine.pc.in
               ${CMAKE_BINARY_DIR}/kora-hwengine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kora-hwengine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT board)

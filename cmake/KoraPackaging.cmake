# Debian packages (cpack in a build tree: the normal tree makes them for
# amd64, the armhf tree for armhf):
#   kora-board  the hardware engine library with its headers and pkg-config
#               file, the programs (voicetest, KORAMAIN, Pushboard, the board
#               main, whichever this tree builds), the systemd unit of
#               KORAMAIN and the board's fixed folders
#   kora-rig    the simulated rig's tools, sound-card plugins and register
#               definitions
# The fixed folders are absolute paths of the board, so they are a component
# of their own ("folders") that only packaging installs, under DESTDIR.

set(KORA_PACKAGE_PREFIX /usr)

# The daemon's unit, restarting it when it fails.
if(TARGET KORAMAIN)
  set(KORA_UNIT_BINDIR ${KORA_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/KORAMAIN.service.in
                 ${CMAKE_BINARY_DIR}/packaging/KORAMAIN.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/KORAMAIN.service
          DESTINATION lib/systemd/system COMPONENT board)
endif()

foreach(d /Sounds/Throat /Sounds/Speech /Sounds/UA /Sounds/Teeth /FPGA
          /var/www/html/lyra/vocalizations)
  install(DIRECTORY DESTINATION ${d} COMPONENT folders)
endforeach()

if(NOT KORA_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KORA_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kora)
set(CPACK_PACKAGE_VENDOR "KORA board software")
set(CPACK_PACKAGE_CONTACT "KORA board software <kora-board@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Absolute folders need DESTDIR; the rest goes under /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${KORA_PACKAGE_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${KORA_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL board folders rig)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_BOARD_PACKAGE_NAME kora-board)
set(CPACK_DEBIAN_BOARD_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libasound2 (>= 1.2), libtinyxml2-9")
# Each package's own description, its first line the synopsis. (A package
# summary would be put in front of both.)
set(CPACK_DEBIAN_BOARD_DESCRIPTION "Software of the KORA main I/O board of the patient simulator manikin
The hardware engine library with its headers and pkg-config file, voicetest,
KORAMAIN with its systemd unit, Pushboard, the board's other programs and
its fixed folders.")
set(CPACK_DEBIAN_RIG_PACKAGE_NAME kora-rig)
set(CPACK_DEBIAN_RIG_DESCRIPTION "Simulated rig of the KORA main I/O board
CAN hub and tools, register file tools, sound-card plugins and the
simulated simulation engine, for running the board software on a PC.")
set(CPACK_DEBIAN_RIG_PACKAGE_DEPENDS
    "kora-board (= ${PROJECT_VERSION}), libc6 (>= 2.36), libstdc++6 (>= 12), libasound2 (>= 1.2), libtinyxml2-9, python3, bash")
include(CPack)
cpack_add_component_group(board DESCRIPTION
    "Board software: hardware engine library, headers, pkg-config file, programs, daemon unit, fixed folders")
cpack_add_component_group(rig DESCRIPTION
    "Simulated rig of the board: CAN hub and tools, register file tools, sound-card plugins, simulated engine")
cpack_add_component(board GROUP board)
cpack_add_component(folders GROUP board)
cpack_add_component(rig GROUP rig)

# kora-board: the board main of the hardware engine. It needs the comm
# thread's implementation; until that is in the tree it is not built.
if(EXISTS ${CMAKE_SOURCE_DIR}/Firmware/HardwareEngine/CommThread.cpp)
  add_executable(kora-board ${CMAKE_CURRENT_LIST_DIR}/kora-board.cpp)
  target_compile_options(kora-board PRIVATE ${KORA_WARNINGS})
  target_link_libraries(kora-board PRIVATE kora_hwengine PkgConfig::ALSA)
  add_dependencies(kora_programs kora-board)
endif()

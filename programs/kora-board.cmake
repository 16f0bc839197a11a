# kora-board: the board main of the hardware engine.
add_executable(kora-board ${CMAKE_CURRENT_LIST_DIR}/kora-board.cpp)
target_compile_options(kora-board PRIVATE ${KORA_WARNINGS})
target_link_libraries(kora-board PRIVATE kora_hwengine PkgConfig::ALSA)
add_dependencies(kora_programs kora-board)

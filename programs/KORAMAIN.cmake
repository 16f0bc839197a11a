# KORAMAIN: the board communication daemon (comm task and platform task).
add_executable(KORAMAIN ${CMAKE_CURRENT_LIST_DIR}/KORAMAIN.cpp)
target_compile_options(KORAMAIN PRIVATE ${KORA_WARNINGS})
target_link_libraries(KORAMAIN PRIVATE kora_boardcomm)
add_dependencies(kora_programs KORAMAIN)

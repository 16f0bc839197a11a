# kora-xbar: one data cross bar node as a process.
add_executable(kora-xbar ${CMAKE_CURRENT_LIST_DIR}/kora-xbar.cpp)
target_compile_options(kora-xbar PRIVATE ${KORA_WARNINGS})
target_link_libraries(kora-xbar PRIVATE kora_dataxbar kora_fundament Threads::Threads)
add_dependencies(kora_programs kora-xbar)

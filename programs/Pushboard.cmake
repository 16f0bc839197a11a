# Pushboard: the DSC firmware installer; starts the upload program lying in
# its own directory.
add_executable(Pushboard ${CMAKE_CURRENT_LIST_DIR}/Pushboard.cpp)
target_compile_options(Pushboard PRIVATE ${KORA_WARNINGS})
target_link_libraries(Pushboard PRIVATE kora_boardcomm)
add_dependencies(kora_programs Pushboard)

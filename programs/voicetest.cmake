# voicetest: the sound test program; carries the hardware engine library.
add_executable(voicetest ${CMAKE_CURRENT_LIST_DIR}/voicetest.cpp)
target_compile_options(voicetest PRIVATE ${KORA_WARNINGS})
# Linked against the shared hardware engine library it carries.
target_link_libraries(voicetest PRIVATE kora_hwengine_shared PkgConfig::ALSA)
add_dependencies(kora_programs voicetest)

# voicetest: the sound test program; carries the hardware engine library.
add_executable(voicetest ${CMAKE_CURRENT_LIST_DIR}/voicetest.cpp)
target_compile_options(voicetest PRIVATE ${KORA_WARNINGS})
target_link_libraries(voicetest PRIVATE kora_hwengine PkgConfig::ALSA)
add_dependencies(kora_programs voicetest)

# Build helpers shared by every folder of the tree.

# KORA_TARGET_WARNINGS: what a toolchain file adds for its target.
set(KORA_WARNINGS -Wall -Wextra ${KORA_TARGET_WARNINGS})

function(kora_setup_sanitizers)
  if(KORA_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(KORA_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
  if(KORA_FUZZ)
    # Coverage for the libraries; the fuzz targets themselves link the driver.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

# kora_add_subsystem(target dir [RECURSE]): a static library of the .c/.cpp
# files of dir. A folder without sources yet gives an interface library, so
# dependants link the same way before and after it is filled; link it with
# ${target}_LINK as the keyword.
function(kora_add_subsystem target dir)
  cmake_parse_arguments(ARG "RECURSE" "" "" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${KORA_WARNINGS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR})
    set(${target}_LINK PUBLIC PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR})
    set(${target}_LINK INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# Every subsystem library, for tests, benchmarks and fuzz targets.
set(KORA_ALL_LIBS kora_hwengine kora_fwclient kora_coredata kora_dataxbar
    kora_fundament kora_boardcomm CACHE INTERNAL "")

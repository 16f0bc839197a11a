# The board's own target: 32-bit ARM Linux, hard-float (Debian armhf).
# Compilers from gcc-arm-linux-gnueabihf / g++-arm-linux-gnueabihf; the
# libraries (ALSA, TinyXML-2, GoogleTest, Google Benchmark) are Debian's
# multiarch armhf development packages, under /usr/lib/arm-linux-gnueabihf
# (scripts/setup arm installs all of it). Tests run under qemu-arm with the
# cross toolchain's armhf root as its library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORA_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${KORA_TRIPLET})

set(CMAKE_C_COMPILER ${KORA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORA_TRIPLET}-g++)
set(CMAKE_AR ${KORA_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORA_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${KORA_TRIPLET}-nm CACHE FILEPATH "")
set(CMAKE_STRIP ${KORA_TRIPLET}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KORA_TRIPLET}-objdump CACHE FILEPATH "")

# GCC notes on armhf that the passing of some C++ aggregates changed in
# GCC 7.1. Every C++ object of the tree is built by this one compiler and
# the library's interface is C, so no code of the other rule is ever mixed
# in; the notes would only bury real warnings in the log.
set(KORA_TARGET_WARNINGS -Wno-psabi)

# Programs are the host's; libraries, headers and packages the target's.
# The multiarch folders are searched by CMake itself (CMAKE_LIBRARY_ARCHITECTURE),
# so the host's own lib/x86_64-linux-gnu is never picked.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KORA_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and other run steps of the tree go through the emulator. Its
# library prefix is the armhf root of Debian's multiarch packages, which is
# "/" itself (loader /lib/ld-linux-armhf.so.3, libraries in
# /usr/lib/arm-linux-gnueabihf, found through /etc/ld.so.cache). The cross
# toolchain's /usr/arm-linux-gnueabihf holds a second C library of another
# build; its loader must not be mixed with the multiarch libraries.
set(KORA_ARM_SYSROOT / CACHE PATH "armhf root given to qemu-arm as its library prefix")
find_program(KORA_QEMU_ARM qemu-arm)
if(KORA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORA_QEMU_ARM} -L ${KORA_ARM_SYSROOT})
endif()

# Debian architecture of the packages made from this tree.
set(KORA_DEB_ARCH armhf)

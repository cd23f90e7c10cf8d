# mingw-w64-x86_64.cmake - toolchain for cross-building the 64-bit Windows
# kadromix.exe on a Linux host with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix,
# and libz-mingw-w64-dev for zlib).
#
# Facts relied on: Debian ships the compilers as x86_64-w64-mingw32-gcc/g++
# with "-posix" (winpthreads threading) and "-win32" flavours, and the plain
# names are alternatives that point at one of them; the target's headers and
# libraries live under /usr/x86_64-w64-mingw32. The -posix flavour is asked
# for first because its C++ runtime is the one the static link is tested with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KADROMIX_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(KADROMIX_MINGW_CC NAMES ${KADROMIX_MINGW_TRIPLET}-gcc-posix ${KADROMIX_MINGW_TRIPLET}-gcc)
find_program(KADROMIX_MINGW_CXX NAMES ${KADROMIX_MINGW_TRIPLET}-g++-posix ${KADROMIX_MINGW_TRIPLET}-g++)
find_program(KADROMIX_MINGW_RC NAMES ${KADROMIX_MINGW_TRIPLET}-windres)
if(NOT KADROMIX_MINGW_CXX)
    message(FATAL_ERROR "No ${KADROMIX_MINGW_TRIPLET}-g++ found; on Debian install g++-mingw-w64-x86-64-posix")
endif()

set(CMAKE_C_COMPILER ${KADROMIX_MINGW_CC})
set(CMAKE_CXX_COMPILER ${KADROMIX_MINGW_CXX})
if(KADROMIX_MINGW_RC)
    set(CMAKE_RC_COMPILER ${KADROMIX_MINGW_RC})
endif()

# Libraries and headers come from the target's root only; programs (code
# generators and the like) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KADROMIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)


# zlib (Debian: libz-mingw-w64-dev) ships both an import library for
# zlib1.dll and a static archive; the .exe must stand alone, so FindZLIB is
# asked for the archive.
set(ZLIB_USE_STATIC_LIBS ON)

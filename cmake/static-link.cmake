# static-link.cmake - links the Linux kadromix fully statically when
# KADROMIX_STATIC is on (the release and package presets), so one file runs
# on any x86-64 Linux: no libstdc++, libgcc or glibc of a given version
# needed, not even a dynamic loader.
#
# Full static rather than only -static-libstdc++ -static-libgcc: those two
# still leave the binary needing the dynamic loader and a glibc at least as
# new as the build machine's, so it would not start on an older system or in
# an empty root. The known costs of a static glibc do not apply here: the
# tool looks up no users, groups or hosts (NSS), loads no locales or iconv
# modules and calls no dlopen - it only does file, terminal and signal
# calls. --fatal-warnings keeps it that way: glibc's linker warning for a
# call that would need its shared libraries at run time stops the link.
# Development and sanitizer builds stay dynamic (the sanitizers need it).
# KADROMIX_STATIC itself is declared in the top CMakeLists.txt, before the
# libraries are looked for, so that zlib is found as libz.a.

if(KADROMIX_STATIC)
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
        message(FATAL_ERROR "KADROMIX_STATIC is for Linux builds; the Windows build is always static")
    endif()
    target_link_options(kadromix PRIVATE -static LINKER:--fatal-warnings)
endif()

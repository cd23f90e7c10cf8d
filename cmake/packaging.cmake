# packaging.cmake - the release packages CPack makes from the install rules
# of install.cmake: on Linux kadromix-<version>-Linux-<cpu>.tar.gz and a
# Debian package installing to /usr, on Windows kadromix-<version>-win64.zip.
# Built by the `package` and `package-windows` workflow presets.
#
# Facts relied on: the version is the project's (CMakeLists.txt), the same
# one `kadromix --version` prints. CPack names a mingw-w64 build win32
# unless told otherwise, as it only knows MSVC's 64-bit flag. The Linux
# release binary is static (static-link.cmake), so the Debian package needs
# no other package; a dynamic build gets its library dependencies from
# dpkg-shlibdeps (Debian package dpkg-dev) instead.
set(CPACK_PACKAGE_NAME kadromix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the kadromix authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "kadromix exports the eleven sections of a Syndicate level file to raw files and imports them back, rewriting the level file safely.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
else()
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_GENERATOR TGZ)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        list(APPEND CPACK_GENERATOR DEB)
    endif()
    # Debian's own file name, kadromix_<version>-<release>_<arch>.deb.
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the kadromix authors")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    if(NOT KADROMIX_STATIC)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
endif()

# `ninja package_source`: the tracked tree, not the build folders in it.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/\\.git$" "/build/" "/__pycache__/")

include(CPack)

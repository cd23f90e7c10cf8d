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
# Debian wants the lines of a long description under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "kadromix exports the eleven sections of a Syndicate level file to raw files\nand imports them back, rewriting the level file safely. Batch forms list,\ncompare and draw levels, with reports as text or JSON Lines.")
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
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${KADROMIX_DEBIAN_RELEASE})
    # The project's own address, as its commits carry it (install.cmake).
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KADROMIX_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
    # One package each, the .deb with the component only it carries
    # (install.cmake); cpack-config.cmake leaves that out of the .tar.gz.
    set(CPACK_COMPONENTS_ALL Unspecified debian)
    # A monolithic package would install without naming a component, and
    # so without the debian one; this is one package of all components.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-config.cmake)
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

# install.cmake - what `cmake --install` (and with it every package) puts
# where: the tool and its documents, nothing else of the build.
#
# Facts relied on: GNUInstallDirs gives the layout below CMAKE_INSTALL_PREFIX
# (bin, share/doc/kadromix, share/man) and cmake --install honours DESTDIR on
# its own; the files installed without a COMPONENT are the component
# "Unspecified". Windows has no such tree: there the tool, README.txt and
# LICENSE.txt sit side by side in one folder, the texts with CRLF line ends
# so that every Windows editor shows their lines; LICENSE-libyaml is the
# notice of libyaml, which the release builds carry inside the tool.
# .ci/packages.sh checks the
# packages hold exactly these files; a file added here goes there as well.
include(GNUInstallDirs)

if(WIN32)
    set(KADROMIX_WINDOWS_TEXTS)
    # README.txt is written for Windows users (no build steps in it).
    foreach(text IN ITEMS doc/README-windows.txt LICENSE doc/LICENSE-libyaml)
        get_filename_component(stem ${text} NAME_WE)
        string(REPLACE "-windows" "" stem ${stem})
        set(output ${PROJECT_BINARY_DIR}/${stem}.txt)
        add_custom_command(
            OUTPUT ${output}
            COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${text} -DOUTPUT=${output}
                    -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
            DEPENDS ${PROJECT_SOURCE_DIR}/${text} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
            COMMENT "Writing ${stem}.txt with CRLF line ends")
        list(APPEND KADROMIX_WINDOWS_TEXTS ${output})
    endforeach()
    add_custom_target(windows_texts ALL DEPENDS ${KADROMIX_WINDOWS_TEXTS})
    install(TARGETS kadromix RUNTIME DESTINATION .)
    install(FILES ${KADROMIX_WINDOWS_TEXTS} DESTINATION .)
    return()
endif()

install(TARGETS kadromix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# libyaml's notice goes wherever the tool goes: the release builds carry
# libyaml inside the binary. libdeflate's goes with a tool built with it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/doc/LICENSE-libyaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(KADROMIX_WITH_LIBDEFLATE)
    install(FILES ${PROJECT_SOURCE_DIR}/doc/LICENSE-libdeflate DESTINATION ${CMAKE_INSTALL_DOCDIR})
    set(KADROMIX_COPYRIGHT_LIBDEFLATE "Files: libdeflate/*
Copyright: 2016 Eric Biggers
License: Expat
Comment: libdeflate, linked statically into usr/bin/kadromix (its notice is
 also usr/share/doc/kadromix/LICENSE-libdeflate).

")
else()
    set(KADROMIX_COPYRIGHT_LIBDEFLATE "")
endif()

# Manual pages are read gzipped (man-db and every other man do); -n leaves
# the name and time out of the header, so the same page gives the same
# bytes.
find_program(KADROMIX_GZIP gzip REQUIRED)
set(KADROMIX_MAN_PAGE ${PROJECT_BINARY_DIR}/kadromix.1.gz)
add_custom_command(
    OUTPUT ${KADROMIX_MAN_PAGE}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${KADROMIX_GZIP} ${PROJECT_SOURCE_DIR}/doc/kadromix.1 ${KADROMIX_MAN_PAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/kadromix.1
    COMMENT "Compressing the manual page"
    VERBATIM)

# What only the Debian package carries, as Debian's policy asks: the
# machine-readable copyright, the package's changelog and the lintian
# overrides, each with its reason. The copyright's licence text is LICENSE
# itself, so the two cannot drift apart.
set(KADROMIX_MAINTAINER "kadromix developers <dev@kadromix.invalid>")
set(KADROMIX_DEBIAN_RELEASE 1)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kadromix_license)
string(REGEX REPLACE "^.*Copyright[^\n]*\n[\n]*" "" kadromix_license "${kadromix_license}")
string(STRIP "${kadromix_license}" kadromix_license)
string(REGEX REPLACE "\n\n" "\n.\n" kadromix_license "${kadromix_license}")
string(REGEX REPLACE "\n" "\n " KADROMIX_LICENSE_TEXT " ${kadromix_license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KADROMIX_DEBIAN_RELEASE})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
set(KADROMIX_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(
    OUTPUT ${KADROMIX_DEBIAN_CHANGELOG}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${KADROMIX_GZIP} ${PROJECT_BINARY_DIR}/debian/changelog ${KADROMIX_DEBIAN_CHANGELOG}
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
add_custom_target(install_texts ALL DEPENDS ${KADROMIX_MAN_PAGE} ${KADROMIX_DEBIAN_CHANGELOG})

install(FILES ${KADROMIX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion looks for a command's script under the command's name;
# the build makes it from the table of forms (KADROMIX_COMPLETION).
install(FILES ${KADROMIX_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kadromix)

# Installed only when asked for by name (packaging.cmake does for the .deb):
# a plain `cmake --install` and the .tar.gz leave them out.
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${KADROMIX_DEBIAN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kadromix COMPONENT debian EXCLUDE_FROM_ALL)

# install.cmake - what `cmake --install` (and with it every package) puts
# where: the tool and its documents, nothing else of the build.
#
# Facts relied on: GNUInstallDirs gives the layout below CMAKE_INSTALL_PREFIX
# (bin, share/doc/kadromix, share/man) and cmake --install honours DESTDIR on
# its own. Windows has no such tree: there the tool, README.txt and
# LICENSE.txt sit side by side in one folder, the texts with CRLF line ends
# so that every Windows editor shows their lines. .ci/packages.sh checks the
# packages hold exactly these files; a file added here goes there as well.
include(GNUInstallDirs)

if(WIN32)
    set(KADROMIX_WINDOWS_TEXTS)
    foreach(text IN ITEMS README.md LICENSE)
        get_filename_component(stem ${text} NAME_WE)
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
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Files still to come, each installed once it is in doc/ (configure again
# after adding one):
#   doc/kadromix.1                man page        -> share/man/man1/kadromix.1
#   doc/kadromix.bash-completion  bash completion -> share/bash-completion/completions/kadromix
set(KADROMIX_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/kadromix.1)
set(KADROMIX_BASH_COMPLETION ${PROJECT_SOURCE_DIR}/doc/kadromix.bash-completion)
if(EXISTS ${KADROMIX_MAN_PAGE})
    install(FILES ${KADROMIX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(EXISTS ${KADROMIX_BASH_COMPLETION})
    # bash-completion looks for a command's script under the command's name.
    install(FILES ${KADROMIX_BASH_COMPLETION}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kadromix)
endif()

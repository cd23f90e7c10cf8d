# cpack-config.cmake - read by CPack once per package it makes, with
# CPACK_GENERATOR naming that one: the Debian files of install.cmake (the
# copyright, changelog.Debian.gz, the lintian overrides) go into the .deb
# only.
if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_COMPONENTS_ALL Unspecified)
endif()

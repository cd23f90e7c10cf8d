# libyaml-mingw.cmake - libyaml for the Windows cross-build. Debian has
# libyaml for Linux only (libyaml-dev), so the mingw-w64 build takes
# Debian's own source of it - the .orig tarball of its libyaml package,
# checked against the SHA-256 below - and builds it here as a static library
# of its eight sources, as libyaml's own CMakeLists.txt builds them, without
# its install rules (the Windows package holds kadromix.exe alone).
#
# Facts relied on: the tarball is fetched once into KADROMIX_DOWNLOADS
# (shared by the build folders under build/, so the windows, windows-tests
# and package-windows builds fetch it once between them) and is used only
# when its SHA-256 is the pinned one, also when it was put there by hand for
# a machine without the network; libyaml's sources read YAML_VERSION_* from
# config.h only with HAVE_CONFIG_H, and take YAML_DECLARE_STATIC to declare
# their functions without dllimport.
set(KADROMIX_LIBYAML_VERSION 0.2.5)
set(KADROMIX_LIBYAML_URL "http://deb.debian.org/debian/pool/main/liby/libyaml/libyaml_${KADROMIX_LIBYAML_VERSION}.orig.tar.gz")
set(KADROMIX_LIBYAML_SHA256 fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e)
set(KADROMIX_DOWNLOADS "${PROJECT_SOURCE_DIR}/build/downloads" CACHE PATH
    "Where sources fetched for the Windows build (libyaml) are kept")

set(archive "${KADROMIX_DOWNLOADS}/libyaml_${KADROMIX_LIBYAML_VERSION}.orig.tar.gz")
if(EXISTS "${archive}")
    file(SHA256 "${archive}" found)
    if(NOT found STREQUAL KADROMIX_LIBYAML_SHA256)
        message(STATUS "libyaml: ${archive} has the SHA-256 ${found}, not the pinned one; fetching it again")
        file(REMOVE "${archive}")
    endif()
endif()
if(NOT EXISTS "${archive}")
    message(STATUS "libyaml: fetching ${KADROMIX_LIBYAML_URL}")
    file(MAKE_DIRECTORY "${KADROMIX_DOWNLOADS}")
    file(DOWNLOAD "${KADROMIX_LIBYAML_URL}" "${archive}.part"
         EXPECTED_HASH SHA256=${KADROMIX_LIBYAML_SHA256}
         TIMEOUT 120 INACTIVITY_TIMEOUT 30 STATUS fetched)
    list(GET fetched 0 fetchedCode)
    if(NOT fetchedCode EQUAL 0)
        file(REMOVE "${archive}.part")
        list(GET fetched 1 fetchedWhy)
        message(FATAL_ERROR "libyaml: cannot fetch ${KADROMIX_LIBYAML_URL} (${fetchedWhy}). The Windows build reads "
                            "layouts with it: put that file (SHA-256 ${KADROMIX_LIBYAML_SHA256}) at ${archive}.")
    endif()
    file(RENAME "${archive}.part" "${archive}")
endif()

set(source "${CMAKE_BINARY_DIR}/_deps/libyaml-${KADROMIX_LIBYAML_VERSION}")
if(NOT EXISTS "${source}/src/api.c")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${CMAKE_BINARY_DIR}/_deps")
endif()

enable_language(C)
add_library(kadromix_libyaml STATIC
    ${source}/src/api.c ${source}/src/dumper.c ${source}/src/emitter.c ${source}/src/loader.c
    ${source}/src/parser.c ${source}/src/reader.c ${source}/src/scanner.c ${source}/src/writer.c)
target_include_directories(kadromix_libyaml SYSTEM PUBLIC ${source}/include)
target_compile_definitions(kadromix_libyaml
    PUBLIC YAML_DECLARE_STATIC
    PRIVATE YAML_VERSION_MAJOR=0 YAML_VERSION_MINOR=2 YAML_VERSION_PATCH=5
            YAML_VERSION_STRING="${KADROMIX_LIBYAML_VERSION}")
set(YAML_INCLUDE_DIR ${source}/include)
set(YAML_LIBRARY kadromix_libyaml)

# What a release holds.
#
# Windows: one flat zip per build, made with CPack, kestrum-VERSION-win32.zip
# or -win64.zip: the DLL, the kestrum command, the import library under the
# names that MSVC and mingw-w64 look for (kestrum.lib, libkestrum.dll.a), a
# .def file that names the exports as the DLL does (for "lib /def"), the
# header and the licence, to be dropped in beside a host; the Windows
# readme (hosts/README.md) as its README.md, and the host kit in hosts/.
#
# Linux: the usual layout under the install prefix: the shared object with
# its SONAME links, the header, kestrum.pc for pkg-config, a CMake package,
# so that find_package(kestrum CONFIG) gives kestrum::kestrum, and the
# kestrum command (tools/). The .deb packages are made from this layout by
# debian/ (scripts/debian.sh).

set(kestrum_summary "Hands short texts between processes on one machine by name")

if(WIN32)
    math(EXPR kestrum_bits "${CMAKE_SIZEOF_VOID_P} * 8")
    install(TARGETS kestrum RUNTIME DESTINATION . ARCHIVE DESTINATION .)
    install(FILES ${KESTRUM_MSVC_IMPORT_LIBRARY} ${KESTRUM_PUBLIC_DEF_FILE} include/kestrum.h LICENSE
            DESTINATION .)
    install(FILES hosts/README.md DESTINATION . RENAME README.md)
    install(FILES hosts/kestrum.bas hosts/kestrum.ahk hosts/kestrum.py hosts/example.py hosts/Kestrum.cs
                  hosts/Example.cs hosts/loaded.c hosts/linked.c
            DESTINATION hosts)
else()
    include(CMakePackageConfigHelpers)
    set(kestrum_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)
    set(kestrum_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

    install(TARGETS kestrum EXPORT kestrum-targets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
    install(FILES include/kestrum.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

    install(EXPORT kestrum-targets NAMESPACE kestrum:: DESTINATION ${kestrum_cmake_dir} COMPONENT dev)
    configure_package_config_file(cmake/kestrum-config.cmake.in ${PROJECT_BINARY_DIR}/package/kestrum-config.cmake
                                  INSTALL_DESTINATION ${kestrum_cmake_dir})
    # Another major version is another SONAME, and so another package.
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kestrum-config-version.cmake
                                     COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/package/kestrum-config.cmake
                  ${PROJECT_BINARY_DIR}/package/kestrum-config-version.cmake
            DESTINATION ${kestrum_cmake_dir} COMPONENT dev)

    # The .pc file names the prefix that it is installed under (/usr in a
    # .deb, or cmake --install --prefix), which is known only then, so it is
    # made then, and its paths are plain: pkg-config gives -I/usr/include,
    # never .../lib/pkgconfig/../../include.
    set(kestrum_pc ${PROJECT_BINARY_DIR}/package/kestrum.pc)
    install(CODE "set(install_prefix \"\${CMAKE_INSTALL_PREFIX}\")
                  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
                  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
                  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
                  set(kestrum_summary \"${kestrum_summary}\")
                  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kestrum.pc.in\" \"${kestrum_pc}\" @ONLY)"
            COMPONENT dev)
    install(FILES ${kestrum_pc} DESTINATION ${kestrum_pkgconfig_dir} COMPONENT dev)
endif()

if(NOT PROJECT_IS_TOP_LEVEL OR NOT WIN32)
    return()
endif()

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR kestrum)
set(CPACK_PACKAGE_CONTACT kestrum)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${kestrum_summary})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/hosts/README.md)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME kestrum-${PROJECT_VERSION}-win${kestrum_bits})
include(CPack)

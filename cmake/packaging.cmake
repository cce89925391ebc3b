# What a release holds, and the packages made from it with CPack.
#
# Windows: one flat zip per build, kestrum-VERSION-win32.zip or -win64.zip:
# the DLL, its mingw-w64 import library, a .def file that names the exports
# as the DLL does (for MSVC's "lib /def"), the header, the README and the
# licence, to be dropped in beside a host.
#
# Linux: the usual layout under the install prefix: the shared object with
# its SONAME links, the header, kestrum.pc for pkg-config, and a CMake
# package, so that find_package(kestrum CONFIG) gives kestrum::kestrum. CPack
# makes two .deb packages of it: the runtime (libkestrumN, the shared object
# and the licence) and libkestrum-dev (the rest).

set(kestrum_summary "Hands short texts between processes on one machine by name")

if(WIN32)
    math(EXPR kestrum_bits "${CMAKE_SIZEOF_VOID_P} * 8")
    install(TARGETS kestrum RUNTIME DESTINATION . ARCHIVE DESTINATION .)
    install(FILES ${KESTRUM_PUBLIC_DEF_FILE} include/kestrum.h README.md LICENSE DESTINATION .)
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

    # The .pc file finds the prefix from where it lies, so that the tree
    # works wherever it is installed (cmake --install --prefix, a .deb).
    file(RELATIVE_PATH kestrum_pc_prefix /prefix/${kestrum_pkgconfig_dir} /prefix)
    string(REGEX REPLACE "/$" "" kestrum_pc_prefix "\${pcfiledir}/${kestrum_pc_prefix}")
    configure_file(cmake/kestrum.pc.in ${PROJECT_BINARY_DIR}/package/kestrum.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/kestrum.pc DESTINATION ${kestrum_pkgconfig_dir} COMPONENT dev)
endif()

if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR kestrum)
set(CPACK_PACKAGE_CONTACT kestrum)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${kestrum_summary})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME kestrum-${PROJECT_VERSION}-win${kestrum_bits})
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime dev)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestrum${PROJECT_VERSION_MAJOR})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkestrum-dev)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkestrum${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
endif()
include(CPack)

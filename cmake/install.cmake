# Install rules of the libraries: the static libraries, their public headers, and an
# exported CMake package, so that find_package(vok_compiler) gives the targets
# vok::compiler and vok::formats.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VOK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vok_compiler)

install(TARGETS vok_compiler vok_formats
        EXPORT vok_compilerTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vok_compiler)
install(FILES ${VOK_FORMATS_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vok_formats)
install(EXPORT vok_compilerTargets
        NAMESPACE vok::
        DESTINATION ${VOK_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vok_compilerConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vok_compilerConfig.cmake
                              INSTALL_DESTINATION ${VOK_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vok_compilerConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vok_compilerConfig.cmake
              ${PROJECT_BINARY_DIR}/vok_compilerConfigVersion.cmake
        DESTINATION ${VOK_PACKAGE_DIR})

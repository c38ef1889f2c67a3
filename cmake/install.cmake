# Install rules of the libraries: the static libraries, their public headers, and an
# exported CMake package, so that find_package(vok_compiler) gives the targets
# vok::compiler, vok::formats and vok::onnx.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VOK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vok_compiler)

# The importer's target keeps its own directory's rules; only its exported name and its
# public headers are set here.
set_target_properties(vok_onnx PROPERTIES EXPORT_NAME onnx)
file(GLOB vok_onnx_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/crates/vok-onnx/include/vok_onnx/*.hpp)

install(TARGETS vok_compiler vok_formats vok_onnx
        EXPORT vok_compilerTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vok_compiler)
install(FILES ${VOK_FORMATS_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vok_formats)
install(FILES ${vok_onnx_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vok_onnx)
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

# Installs the files a host uses to build against the library: a CMake package
# (find_package(inktex) gives inktex::inktex) and a pkg-config file. Both are relocatable,
# so `cmake --install build --prefix DIR` works for any DIR.
include(CMakePackageConfigHelpers)

set(INKTEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/inktex)
install(EXPORT inktexTargets NAMESPACE inktex:: DESTINATION ${INKTEX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/inktexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/inktexConfig.cmake INSTALL_DESTINATION ${INKTEX_CMAKE_DIR}
  PATH_VARS INKTEX_MODEL_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/inktexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/inktexConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/inktexConfigVersion.cmake DESTINATION ${INKTEX_CMAKE_DIR})

# The prefix as seen from the .pc file's own folder.
file(RELATIVE_PATH INKTEX_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" INKTEX_PC_TO_PREFIX "${INKTEX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/inktex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/inktex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/inktex.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

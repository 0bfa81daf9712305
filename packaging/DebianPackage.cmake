# Debian packages built with CPack (`cpack -G DEB` in the build tree, or `./run package`):
#   updater                the tool, man page, bash completion, udev rules and their reload
#   libtessaline2-<so>     the shared device library (the name follows its SONAME)
#   libtessaline2-dev      headers, the unversioned link, pkg-config file and CMake package
#   python3-tessaline2     the Python package (when the build has it: python3-dev, pybind11-dev)
# Run-time dependencies on system libraries come from dpkg-shlibdeps.
set(_library_package libtessaline2-${TESSALINE2_SOVERSION})

# Each package carries its copyright file and changelog in /usr/share/doc/<package>.
set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/changelog > ${_changelog}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/changelog VERBATIM)
add_custom_target(updater_changelog ALL DEPENDS ${_changelog})
set(_packages tool=updater library=${_library_package} dev=libtessaline2-dev)
if(TARGET tessaline2_python)
  list(APPEND _packages python=python3-tessaline2)
endif()
foreach(_pair IN LISTS _packages)
  string(REPLACE "=" ";" _pair ${_pair})
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  install(FILES copyright ${_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package}
    COMPONENT ${_component})
endforeach()

# lintian's verdicts that stand, each with its reason in the file.
install(FILES updater.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME updater COMPONENT tool)
install(FILES libtessaline2.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${_library_package} COMPONENT library)
if(TARGET tessaline2_python)
  install(FILES python3-tessaline2.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME python3-tessaline2
    COMPONENT python)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VENDOR Quillmet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillmet TessaLine maintainers <tessaline@quillmet.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL tool library dev)
if(TARGET tessaline2_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillmet.example/tessaline")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME updater)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/postinst)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"firmware maintenance tool for TessaLine instrument modules
Updater discovers TessaLine modules on USB and TCP/IP, lists and downloads
firmware builds from the update server into a local store, updates module
firmware directly or through a routing module, and recovers modules through
their processor boot loaders. Includes a manual page, bash completion and
udev rules for access without root.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# shlibs for the programs built against the library, and the loader cache refreshed through the
# ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The symbols file lists the library's exports, made from the built library.
set(_symbols ${CMAKE_CURRENT_BINARY_DIR}/symbols)
add_custom_command(OUTPUT ${_symbols}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/make_symbols.sh $<TARGET_FILE:tessaline2> ${_library_package}
          ${PROJECT_VERSION} ${_symbols}
  DEPENDS tessaline2 ${CMAKE_CURRENT_SOURCE_DIR}/make_symbols.sh VERBATIM)
add_custom_target(tessaline2_symbols ALL DEPENDS ${_symbols})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/triggers ${_symbols})
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
"device link library for TessaLine instrument modules
The library connects programs to TessaLine modules over USB, TCP/IP and
serial links, discovers modules and exchanges entity requests with them.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtessaline2-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS library)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"device link library for TessaLine instrument modules - development files
The library connects programs to TessaLine modules over USB, TCP/IP and
serial links, discovers modules and exchanges entity requests with them.
This package holds the headers, the pkg-config file, the CMake package, the
API reference and the worked examples.")

# The extension module is built for the one Python version of the build, which its package
# depends on as Debian's Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tessaline2)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS library)
# The extension links the device library of this build, which dpkg-shlibdeps finds here; the
# dependency on its package is the component dependency above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${TESSALINE2_PYTHON_DEPENDS}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python access to TessaLine instrument modules
The tessaline2 package finds TessaLine modules on USB, TCP/IP and link
servers, reads and sets their entity values, receives their streamed values
through callables or iterators, and moves store slots and factory data, all
through the device link library.")

include(CPack)

# Debian packages with cpack -G DEB: libzyl1 (both builds of the library
# and the drawing module), zyl (the programs, their catalogues, manual
# pages, shell completion and service units) and libzyl-dev (headers,
# pkg-config file, the unversioned library links).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zyl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zyl maintainers <zyl@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "round-robin time-series database")
# The prefix the build was configured with, so that the paths compiled in
# and written into the service unit are where the files land: configure
# with -DCMAKE_INSTALL_PREFIX=/usr for a system package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzyl1)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6 (>= 2.36)")
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS "libexpat1, libcairo2, libpango-1.0-0, libpangocairo-1.0-0, fonts-dejavu-core")
set(CPACK_COMPONENT_LIB_DESCRIPTION "round-robin time-series database: shared libraries")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zyl)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzyl1 (= ${PROJECT_VERSION}), libglib2.0-0")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "round-robin time-series database: zyltool, zylupdate, zylcached")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzyl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzyl1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "round-robin time-series database: development files")

include(CPack)

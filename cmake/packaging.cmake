# Debian packages with cpack -G DEB, one per install component:
#   libzyl1      both builds of the library and the drawing module
#   libzyl-dev   headers, zyl.pc and zyl_th.pc, the unversioned links
#   zyl          the programs, their catalogues, manual pages, shell
#                completion, the service units, sysusers.d and tmpfiles.d
#   python3-zyl, libzyl-perl, ruby-zyl, tcl-zyl   the extensions built in
#                this run (bindings/zyl_binding.cmake), each depending on
#                the interpreter it was built for
# Each holds /usr/share/doc/<package>/copyright; the maintainer scripts
# are in contrib/debian/.  Configure with -DCMAKE_INSTALL_PREFIX=/usr for
# a system package: the paths compiled in, the service unit's ExecStart
# and the extensions' directories follow the prefix.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zyl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds packages for others names themselves here; the default is
# only good for packages built and installed on one's own machine.
set(ZYL_PACKAGE_MAINTAINER "zyl maintainers <zyl@localhost>" CACHE STRING
    "Maintainer field of the Debian packages and their changelog")
set(CPACK_PACKAGE_CONTACT "${ZYL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts 0755, other control files 0644, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Release builds carry no debugging symbols into the packages.
set(CPACK_STRIP_FILES ON)

set(zyl_lib_dep "libzyl1 (= ${PROJECT_VERSION}), libc6 (>= 2.36)")
set(zyl_package_lib libzyl1)
set(zyl_package_dev libzyl-dev)
set(zyl_package_tools zyl)
set(zyl_package_python python3-zyl)
set(zyl_package_perl libzyl-perl)
set(zyl_package_ruby ruby-zyl)
set(zyl_package_tcl tcl-zyl)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1")
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS
    "libexpat1, libcairo2, libpango-1.0-0, libpangocairo-1.0-0, libdeflate0, fonts-dejavu-core")
set(CPACK_COMPONENT_LIB_DESCRIPTION "round-robin time-series database: shared libraries
libzyl (one error context per process), libzyl_th (one per thread) and
the chart drawing module they load on first use.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${zyl_lib_dep}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "round-robin time-series database: development files
The C headers zyl.h, zyl_client.h and zyl_undo.h and the pkg-config
files zyl.pc and zyl_th.pc.")

# systemd-sysusers makes the daemon's user when the package is configured.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${zyl_lib_dep}, libglib2.0-0, systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "round-robin time-series database: zyltool, zylupdate, zylcached
The command-line programs, the caching daemon with its service units
(installed, not enabled) and its own user, and the CGI program zylcgi.")

set(CPACK_COMPONENTS_ALL lib dev tools)
get_property(zyl_binding_components GLOBAL PROPERTY ZYL_BINDING_COMPONENTS)
foreach(component IN LISTS zyl_binding_components)
  string(TOUPPER ${component} upper)
  get_property(interpreter GLOBAL PROPERTY ZYL_BINDING_DEPENDS_${component})
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${zyl_lib_dep}, ${interpreter}")
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${component})
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "round-robin time-series database: Python 3 module
The module zyltool: the zyltool commands as Python functions.")
set(CPACK_COMPONENT_PERL_DESCRIPTION "round-robin time-series database: Perl module
The module ZYLs: the zyltool commands as Perl functions.")
set(CPACK_COMPONENT_RUBY_DESCRIPTION "round-robin time-series database: Ruby module
The module ZYL: the zyltool commands as Ruby methods.")
set(CPACK_DEBIAN_TCL_PACKAGE_SECTION interpreters)
set(CPACK_COMPONENT_TCL_DESCRIPTION "round-robin time-series database: Tcl package
The package Zyl: the zyltool commands as Tcl commands.")

# A shlibs file for the library package: packages built against it
# depend on this version or later.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/libzyl1/shlibs
     "libzyl ${PROJECT_VERSION_MAJOR} libzyl1 (>= ${PROJECT_VERSION})\n"
     "libzyl_th ${PROJECT_VERSION_MAJOR} libzyl1 (>= ${PROJECT_VERSION})\n")

# A native package's changelog names its version; the changes themselves
# are in the project's history.
string(TIMESTAMP zyl_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
     "zyl (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Version ${PROJECT_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${zyl_changelog_date}\n")
file(ARCHIVE_CREATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
     PATHS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog FORMAT raw
     COMPRESSION GZip COMPRESSION_LEVEL 9)

# Names, copyright files, changelogs and maintainer scripts.  dpkg-deb takes a control
# file by its plain name, so each package's scripts are copied into a
# folder of their own.
set(zyl_debian_src ${PROJECT_SOURCE_DIR}/contrib/debian)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${zyl_package_${component}})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${zyl_debian_src}/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(extra "")
  if(EXISTS ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/shlibs)
    list(APPEND extra ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/shlibs)
  endif()
  foreach(script postinst postrm triggers)
    if(EXISTS ${zyl_debian_src}/${package}.${script})
      configure_file(${zyl_debian_src}/${package}.${script} debian/${package}/${script} COPYONLY)
      list(APPEND extra ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/${script})
    endif()
  endforeach()
  if(extra)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${extra}")
  endif()
endforeach()

include(CPack)

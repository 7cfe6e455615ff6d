# zyl_relative_runpath(target library destination [COMPONENT component]):
# target, installed into destination (relative to the prefix), finds
# library through its RUNPATH.  In the build tree that is the library's
# directory alone: CMake's own build path would be padded with ':', and an
# empty entry makes the loader search the current directory, where anyone
# may have put a libc.so.6.  Once installed it is the relative way
# $ORIGIN/... to libdir, so an installed tree works wherever it is put;
# it is written over the build path, which is padded with "/." (the same
# directory) to be at least as long.  Installed under /usr (the packages),
# the RUNPATH is removed instead: the library lies where the loader looks
# by default, and a RUNPATH there is a fault in a system package.
# Call after install(TARGETS target).
#
# ZYL_SYSTEM_PREFIX is ON for that prefix; the .pc files then name
# absolute paths as well.
set(ZYL_SYSTEM_PREFIX OFF)
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(ZYL_SYSTEM_PREFIX ON)
endif()

function(zyl_relative_runpath target library destination)
  cmake_parse_arguments(arg "" "COMPONENT" "" ${ARGN})
  file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
  string(REGEX REPLACE "/$" "" to_lib "${to_lib}")
  set(runpath "$ORIGIN/${to_lib}")
  get_target_property(library_dir ${library} BINARY_DIR)
  set(pad "")
  string(LENGTH "${library_dir}" have)
  string(LENGTH "${runpath}" need)
  while(have LESS need)
    string(APPEND pad "/.")
    math(EXPR have "${have} + 2")
  endwhile()
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(${target} PRIVATE "LINKER:-rpath,$<TARGET_FILE_DIR:${library}>${pad}")
  set(component "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  set(installed
      "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  if(ZYL_SYSTEM_PREFIX)
    install(CODE "file(RPATH_REMOVE FILE \"${installed}\")" ${component})
  else()
    install(CODE "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${runpath}\")" ${component})
  endif()
endfunction()

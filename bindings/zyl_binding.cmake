include_guard(GLOBAL)

# zyl_binding_module(target destination): an interpreter's extension module
# linked to libzyl, installed into destination (relative to the prefix).
#
# The module finds the library through its RUNPATH: in the build tree the
# library's directory alone (CMake's own build path would be padded with ':',
# and an empty entry makes the loader search the current directory), once
# installed the relative way $ORIGIN/... to the library directory, so an
# installed tree works wherever it is put.
function(zyl_binding_module target destination)
  target_link_libraries(${target} PRIVATE zyl zyl_flags)
  set_target_properties(${target} PROPERTIES PREFIX "" SKIP_BUILD_RPATH ON)
  file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(runpath "$ORIGIN/${to_lib}")
  # The installed path is written over the build one, which must be at
  # least as long: "/." names the same directory.
  set(build_dir ${PROJECT_BINARY_DIR}/src)
  set(pad "")
  string(LENGTH "${build_dir}" have)
  string(LENGTH "${runpath}" need)
  while(have LESS need)
    string(APPEND pad "/.")
    math(EXPR have "${have} + 2")
  endwhile()
  target_link_options(${target} PRIVATE "LINKER:-rpath,$<TARGET_FILE_DIR:zyl>${pad}")
  install(TARGETS ${target} LIBRARY DESTINATION ${destination})
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
                NEW_RPATH \"${runpath}\")")
endfunction()

# zyl_binding_test_environment(var): the environment a test of an extension
# needs under the interpreter: an ASan-instrumented module loaded into an
# uninstrumented interpreter needs the sanitizer runtime loaded first
# (interpreters leak at exit by design, so leak reports are off).
function(zyl_binding_test_environment var)
  set(env "")
  if(ZYL_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND env "LD_PRELOAD=${asan}" "ASAN_OPTIONS=detect_leaks=0" "ZYL_SANITIZED=1")
  endif()
  set(${var} "${env}" PARENT_SCOPE)
endfunction()

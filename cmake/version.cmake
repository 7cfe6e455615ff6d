# Writes DIR/core/version.h from src/core/version.h.in for VERSION
# (major.minor.patch): the text the programs print, and one number,
# major.minor then the patch level in three digits (1.4.4 -> 1.4004),
# also left in ZYL_VERSION_NUMBER for other generated files.
function(zyl_write_version_header version dir)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  string(LENGTH "${patch}" digits)
  math(EXPR pad "3 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  set(PROJECT_VERSION "${version}")
  set(ZYL_VERSION_NUMBER "${major}.${minor}${zeros}${patch}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/core/version.h.in
                 ${dir}/core/version.h @ONLY)
  set(ZYL_VERSION_NUMBER "${ZYL_VERSION_NUMBER}" PARENT_SCOPE)
endfunction()

include_guard(GLOBAL)

# zyl_binding_module(target destination): an interpreter's extension module
# linked to libzyl, installed into destination (relative to the prefix),
# finding the library through its runpath (cmake/runpath.cmake).
function(zyl_binding_module target destination)
  target_link_libraries(${target} PRIVATE zyl zyl_flags)
  set_target_properties(${target} PROPERTIES PREFIX "")
  install(TARGETS ${target} LIBRARY DESTINATION ${destination})
  zyl_relative_runpath(${target} zyl ${destination})
endfunction()

include_guard(GLOBAL)

# zyl_binding_module(target destination component): an interpreter's
# extension module linked to libzyl, installed into destination (relative
# to the prefix) as part of component, finding the library through its
# runpath (cmake/runpath.cmake).
function(zyl_binding_module target destination component)
  target_link_libraries(${target} PRIVATE zyl zyl_flags)
  set_target_properties(${target} PROPERTIES PREFIX "")
  install(TARGETS ${target} LIBRARY DESTINATION ${destination} COMPONENT ${component})
  zyl_relative_runpath(${target} zyl ${destination} COMPONENT ${component})
endfunction()

# zyl_binding_package(component depends): the install component becomes a
# Debian package of its own (cmake/packaging.cmake) that depends on the
# library and on depends, the interpreter the extension was built for.
function(zyl_binding_package component depends)
  set_property(GLOBAL APPEND PROPERTY ZYL_BINDING_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY ZYL_BINDING_DEPENDS_${component} "${depends}")
endfunction()

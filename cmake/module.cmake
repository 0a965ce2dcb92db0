# tovrin_module(<name> PUBLIC_HEADERS <header>...), called at the end of src/<name>/CMakeLists.txt.
#
# Each folder under src/ is one module. Its own targets include any of its headers as
# "<name>/<header>"; a target that links one of its libraries sees only the headers named here,
# so a module cannot reach another's internals. Both views are folders of symbolic links in the
# build tree. Tests, benchmarks and fuzz targets test internals and include from src/ directly.
function(tovrin_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC_HEADERS")
  set(root ${PROJECT_BINARY_DIR}/modules/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/public/${name} ${root}/private)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/private/${name} SYMBOLIC)
  foreach(header IN LISTS arg_PUBLIC_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "module ${name}: no public header ${header}")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/public/${name}/${header} SYMBOLIC)
  endforeach()

  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      # A header-only module: its users see its public headers.
      target_include_directories(${target} INTERFACE ${root}/public)
      continue()
    endif()
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    target_include_directories(${target} PRIVATE ${root}/private)
    if(NOT type STREQUAL "EXECUTABLE")
      target_include_directories(${target} INTERFACE ${root}/public)
    endif()
  endforeach()
endfunction()

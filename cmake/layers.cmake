# The layers of src/: one library per folder, and a build that refuses an
# include of a layer the including one does not link.
#
# lumaxo_layer(<folder> [PUBLIC <targets>...] [PRIVATE <targets>...])
#   Makes lumaxo_<folder> (slashes become underscores) from src/<folder>/*.cpp,
#   an interface library when the folder has only headers. Its headers are
#   reached as "<folder>/<file>.h" through a folder of the build that holds one
#   link, <folder> -> src/<folder>; only targets that link lumaxo_<folder>
#   (directly or through a PUBLIC link) get that folder on their include path.
#   So an include of a higher layer from a lower one is "file not found".
#
#   Every header of the folder is also compiled on its own, seeing only what
#   the layer links (lumaxo_<folder>_headers): a header-only layer cannot
#   reach upwards either, and every header includes what it uses.
function(lumaxo_layer folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  set(target lumaxo_${name})
  set(view ${PROJECT_BINARY_DIR}/layers/${name})
  set(link ${view}/${folder})
  get_filename_component(link_parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()

  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  endif()

  if(LUMAXO_GTEST_ONLY)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  set(checks)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER ${header} stem)
    set(check ${PROJECT_BINARY_DIR}/layers/checks/${name}/${stem}.cpp)
    set(content "#include \"${folder}/${header}\"\n")
    if(EXISTS ${check})
      file(READ ${check} old)
    endif()
    if(NOT EXISTS ${check} OR NOT old STREQUAL content)
      file(WRITE ${check} "${content}")
    endif()
    list(APPEND checks ${check})
  endforeach()
  if(checks)
    add_library(${target}_headers OBJECT ${checks})
    target_link_libraries(${target}_headers PRIVATE ${target} ${ARG_PRIVATE})
    # Built with everything else, so that a wrong include stops the build.
    add_custom_target(${target}_header_check ALL DEPENDS ${target}_headers)
  endif()
endfunction()

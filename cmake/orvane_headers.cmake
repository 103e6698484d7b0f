# orvane_public_headers(<target> [HEADERS <file>...]): the only include
# folder that <target> gives itself and the targets linking it. It holds
# links to the headers of the target's source folder (all of its *.hpp and
# *.h by default; never those under impl/), under the folder's path from the
# project root, so "providers/radar/radar_csv_provider.hpp" is written as
# before. Nothing gets the project root itself: a header is reachable only
# through a target that is linked, so an include that runs up the layers, or
# into a folder the target does not link, fails to compile.
function(orvane_public_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT arg_HEADERS)
    file(GLOB arg_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.hpp *.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS arg_HEADERS)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

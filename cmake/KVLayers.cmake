# The library's areas build as one target each, layered from the bottom up:
#
#   api records  <-  runtime  <-  components  <-  output  <-  engine  <-  api
#
# An area sees its own headers and those of the areas below it, never those above: each area's
# headers are reached through an include root of its own in the build tree
# (<build>/include/<area>/<area>/ ...), so "output/X.h" only resolves for targets that link the
# output area. The api's public records (the result record and the action-unit names) sit below
# everything, since the engine and the components fill them; the rest of the api is the top.
#
# An area may also keep headers to itself: the areas above it then see only its public headers
# (an area's own sources, and the static core the tests link, see all of them).
#
# kv_area_include_root(<root> <folder> [FILES <header> ...]): makes <build>/include/<root>/<folder>
# show the library folder <folder> (all of it, or just the given headers, each a file name or a
# pattern) and sets KV_INCLUDE_ROOT_<root> to the root.
set(KV_LAYER_INCLUDE_DIR "${CMAKE_BINARY_DIR}/include")

function(kv_area_include_root root folder)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(_root "${KV_LAYER_INCLUDE_DIR}/${root}")
  set(_source "${PROJECT_SOURCE_DIR}/library/${folder}")
  list(TRANSFORM ARG_FILES PREPEND "${_source}/")
  if(ARG_FILES)
    # Made afresh at each configure, so that a header no longer listed is no longer reachable.
    file(REMOVE_RECURSE "${_root}")
    file(MAKE_DIRECTORY "${_root}/${folder}")
    file(GLOB _headers CONFIGURE_DEPENDS RELATIVE "${_source}" ${ARG_FILES})
    foreach(_header IN LISTS _headers)
      file(CREATE_LINK "${_source}/${_header}" "${_root}/${folder}/${_header}" SYMBOLIC COPY_ON_ERROR)
    endforeach()
  else()
    file(MAKE_DIRECTORY "${_root}")
    if(NOT EXISTS "${_root}/${folder}")
      file(CREATE_LINK "${_source}" "${_root}/${folder}" SYMBOLIC)
    endif()
  endif()
  set(KV_INCLUDE_ROOT_${root} "${_root}" PARENT_SCOPE)
endfunction()

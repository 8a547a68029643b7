# A layer of the core: a static library whose code sees only its own folder
# and, through what it links, the folders of the layers below it. Each layer
# gets an include root holding a link to its own folder alone, so an include
# against the direction of the layers names a file the compiler cannot find.
function(tyvo_layer target folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC RESULT linked)
    if(NOT linked EQUAL 0)
      # A host without symbolic links builds the same code, unchecked.
      message(WARNING "cannot link ${folder} into ${root} (${linked}): layer includes are not checked")
      set(root ${PROJECT_SOURCE_DIR})
    endif()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tyvo_compile_options(${target})
endfunction()

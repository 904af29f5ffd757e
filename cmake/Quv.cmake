# quv_add_library(<name> [AREAS <sub-folders...>] [LIBS <targets...>])
# One static library per folder, named quv_<name>, from every source file in the folder and in
# each of its AREAS. Every area folder is a public include directory, so a header stays
# includable by its bare name wherever it lives inside the library.
# A folder with no sources yet adds no library, and quv_* entries of LIBS that are no target
# (yet) are left out, so that folders can grow one at a time.
function(quv_add_library name)
  cmake_parse_arguments(ARG "" "" "AREAS;LIBS" ${ARGN})
  set(_dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(area IN LISTS ARG_AREAS)
    list(APPEND _dirs "${CMAKE_CURRENT_SOURCE_DIR}/${area}")
  endforeach()
  set(_src "")
  foreach(dir IN LISTS _dirs)
    file(GLOB _found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h" "${dir}/*.qrc")
    list(APPEND _src ${_found})
  endforeach()
  # A folder's main.cpp is the entry point of its program, not part of its library.
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _src)
    message(STATUS "quv_${name}: no sources yet")
    return()
  endif()
  add_library(quv_${name} STATIC ${_src})
  target_include_directories(quv_${name} PUBLIC ${_dirs})
  set(_libs "")
  foreach(lib IN LISTS ARG_LIBS)
    if(lib MATCHES "^quv_" AND NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND _libs ${lib})
  endforeach()
  if(_libs)
    target_link_libraries(quv_${name} PUBLIC ${_libs})
  endif()
  target_compile_options(quv_${name} PRIVATE -Wall -Wextra)
endfunction()

# quv_add_program(<name> <sources...>)
# A program of the product, built into QUV_PROGRAM_DIR (set in the top CMake file).
function(quv_add_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUV_PROGRAM_DIR}")
  target_compile_options(${name} PRIVATE -Wall -Wextra)
endfunction()

# quv_add_tests(<folder> [LIBS <targets...>])
# Every tst_<name>.cpp in the current folder becomes the program tst_<folder>_<name>,
# registered with CTest as <folder>/<name> and labelled <folder>.
function(quv_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
  foreach(src IN LISTS _tests)
    get_filename_component(_base "${src}" NAME_WE)
    string(REGEX REPLACE "^tst_" "" _short "${_base}")
    set(_target tst_${folder}_${_short})
    add_executable(${_target} "${src}")
    set(_libs "")
    foreach(lib IN LISTS ARG_LIBS)
      if(lib MATCHES "^quv_" AND NOT TARGET ${lib})
        continue()
      endif()
      list(APPEND _libs ${lib})
    endforeach()
    target_link_libraries(${_target} PRIVATE ${_libs} quv_testsupport Qt5::Test)
    add_test(NAME ${folder}/${_short} COMMAND ${_target})
    set_tests_properties(${folder}/${_short} PROPERTIES LABELS ${folder} TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# QUV_SANITIZE=address (any list -fsanitize= takes) builds every target with those sanitizers,
# for runs that must show no use of freed objects; empty builds without.
set(QUV_SANITIZE "" CACHE STRING "Sanitizers for every target, as -fsanitize= takes them (empty: none)")
if(QUV_SANITIZE)
  add_compile_options(-fsanitize=${QUV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUV_SANITIZE})
endif()

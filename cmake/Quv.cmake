# quv_add_library(<name> [LIBS <targets...>])
# One static library per folder, named quv_<name>, from every source file in the folder.
function(quv_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  add_library(quv_${name} STATIC ${_src})
  target_include_directories(quv_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_LIBS)
    target_link_libraries(quv_${name} PUBLIC ${ARG_LIBS})
  endif()
  target_compile_options(quv_${name} PRIVATE -Wall -Wextra)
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
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} quv_testsupport Qt5::Test)
    add_test(NAME ${folder}/${_short} COMMAND ${_target})
    set_tests_properties(${folder}/${_short} PROPERTIES LABELS ${folder} TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

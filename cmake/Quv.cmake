# Precompiled headers. Nearly all of a source's compile time goes to parsing the Qt headers it
# includes, so the ones most sources include are parsed once: the libraries and programs reuse one
# precompiled header, the tests one of two (the Qt Test header is read differently when Qt GUI is
# linked, so tests with and without it cannot share one). Only the Qt headers are precompiled, no
# header of ours, so that an edit of ours rebuilds no precompiled header. A source that uses a Qt
# class it does not include compiles here but not without them: -DQUV_PCH=OFF checks that.
option(QUV_PCH "Precompile the Qt headers that most sources include" ON)
if(QUV_FUZZ)
  # clang refuses a precompiled header made with other sanitizer flags, and the fuzz build
  # instruments some libraries only.
  set(QUV_PCH OFF)
endif()
# The test programs and fuzz replays keep line tables only (backtraces and sanitizer reports
# still name file and line): their debug information is most of what each of their many links
# copies, and nobody steps through them often.
set(QUV_TEST_DEBUG_FLAGS "$<$<CONFIG:Debug>:-g1>" CACHE STRING
  "Compile options of the test programs, fuzz replays and test support (empty: those of the build type)")

set(QUV_PCH_HEADERS
  <QByteArray> <QCoreApplication> <QCryptographicHash> <QDataStream> <QDateTime> <QDebug> <QDir>
  <QFile> <QFileInfo> <QHash> <QJsonDocument> <QJsonObject> <QList> <QMap> <QMetaType> <QObject>
  <QPair> <QPointer> <QProcess> <QRegularExpression> <QScopedPointer> <QSet> <QSharedData>
  <QSharedDataPointer> <QString> <QStringList> <QThread> <QTimer> <QUrl> <QUrlQuery> <QVariant>
  <QVariantMap> <QVector> <QXmlStreamReader> <QXmlStreamWriter>
  <QSqlDatabase> <QSqlError> <QSqlQuery> <QHostAddress> <QTcpSocket>)
# Every test includes <QtTest>, which brings all of Qt Core.
set(QUV_PCH_TEST_HEADERS <QtTest/QtTest> <QtNetwork/QtNetwork> <QtSql/QtSql>)

if(QUV_PCH)
  # Each holder compiles with the flags of those that reuse its header; gcc refuses the header
  # (-Winvalid-pch warns of it) where a macro of the holder's command line is missing, so the
  # holder takes only the definitions of Qt Core, which every library and program links, and the
  # other modules' include folders alone.
  add_library(quv_pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch.cpp")
  set_target_properties(quv_pch PROPERTIES AUTOMOC OFF)
  target_link_libraries(quv_pch PRIVATE Qt5::Core)
  target_include_directories(quv_pch SYSTEM PRIVATE
    $<TARGET_PROPERTY:Qt5::Network,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:Qt5::Sql,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(quv_pch PRIVATE -Wall -Wextra)
  target_precompile_headers(quv_pch PRIVATE ${QUV_PCH_HEADERS})
  # Every test links the test support library, and with it Qt Core, Network, SQL and Test.
  foreach(_gui "" _gui)
    add_library(quv_pch_test${_gui} OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch.cpp")
    set_target_properties(quv_pch_test${_gui} PROPERTIES AUTOMOC OFF)
    target_link_libraries(quv_pch_test${_gui} PRIVATE Qt5::Core Qt5::Network Qt5::Sql Qt5::Test)
    if(_gui)
      target_link_libraries(quv_pch_test${_gui} PRIVATE Qt5::Gui)
    endif()
    target_compile_options(quv_pch_test${_gui} PRIVATE ${QUV_TEST_DEBUG_FLAGS})
    target_precompile_headers(quv_pch_test${_gui} PRIVATE ${QUV_PCH_TEST_HEADERS})
  endforeach()
endif()

# quv_use_pch(<target>): the target's sources start from the precompiled Qt headers.
function(quv_use_pch target)
  if(QUV_PCH)
    target_precompile_headers(${target} REUSE_FROM quv_pch)
  endif()
endfunction()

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
  quv_use_pch(quv_${name})
endfunction()

# quv_add_program(<name> <sources...>)
# A program of the product, built into QUV_PROGRAM_DIR (set in the top CMake file).
function(quv_add_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUV_PROGRAM_DIR}")
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  quv_use_pch(${name})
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
    target_compile_options(${_target} PRIVATE ${QUV_TEST_DEBUG_FLAGS})
    # Which of the two test headers fits is known once every library has its links
    # (quv_pch_tests, at the end of tests/); the moc file of a test is empty, as a test
    # includes its own moc output, and needs no header at all.
    set_property(GLOBAL APPEND PROPERTY QUV_TEST_TARGETS ${_target})
    set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${_target}_autogen/mocs_compilation.cpp"
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    add_test(NAME ${folder}/${_short} COMMAND ${_target})
    set_tests_properties(${folder}/${_short} PROPERTIES LABELS ${folder} TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# Whether linking <target> brings Qt GUI's usage requirements, through the public links of what
# it links; the answer goes to <out>.
function(_quv_links_gui target out)
  set(_seen "")
  set(_todo ${target})
  set(_gui FALSE)
  while(_todo AND NOT _gui)
    list(POP_FRONT _todo _t)
    if(_t IN_LIST _seen OR NOT TARGET ${_t})
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_aliased ${_t} ALIASED_TARGET)
    if(_aliased)
      set(_t ${_aliased})
    endif()
    if(_t STREQUAL "Qt5::Gui")
      set(_gui TRUE)
      break()
    endif()
    set(_links "")
    if(_t STREQUAL target)
      get_target_property(_links ${_t} LINK_LIBRARIES)
    endif()
    get_target_property(_public ${_t} INTERFACE_LINK_LIBRARIES)
    foreach(_l IN LISTS _links _public)
      # A private link of a static library ($<LINK_ONLY:...>) brings no compile flags.
      if(_l AND NOT _l MATCHES "^\\$<")
        list(APPEND _todo ${_l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${_gui} PARENT_SCOPE)
endfunction()

# quv_pch_tests(): every test program takes the test header that fits its links.
function(quv_pch_tests)
  if(NOT QUV_PCH)
    return()
  endif()
  get_property(_targets GLOBAL PROPERTY QUV_TEST_TARGETS)
  foreach(_target IN LISTS _targets)
    _quv_links_gui(${_target} _gui)
    if(_gui)
      target_precompile_headers(${_target} REUSE_FROM quv_pch_test_gui)
    else()
      target_precompile_headers(${_target} REUSE_FROM quv_pch_test)
    endif()
  endforeach()
endfunction()

# QUV_SANITIZE=address (any list -fsanitize= takes) builds every target with those sanitizers,
# for runs that must show no use of freed objects; empty builds without.
set(QUV_SANITIZE "" CACHE STRING "Sanitizers for every target, as -fsanitize= takes them (empty: none)")
if(QUV_SANITIZE)
  add_compile_options(-fsanitize=${QUV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUV_SANITIZE})
endif()

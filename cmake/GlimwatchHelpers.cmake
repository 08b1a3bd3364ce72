# gw_add_library(NAME SOURCES... [PUBLIC libs...] [PRIVATE libs...])
#   A static library for one subsystem folder; its folder's parent (src/) is on the include path,
#   so headers are included as "store/GWDataManager.h". PUBLIC: what the folder's headers
#   include, so every user needs it too; PRIVATE: what only its sources use. Which folder may
#   include which is the table in tests/structure/tst_includegraph.cpp.
function(gw_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "gw_add_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE} gw_warnings)
endfunction()

# gw_add_test(NAME LABEL label SOURCES... [LIBS ...] [TIMEOUT seconds] [GUI])
#   One QtTest executable, registered with CTest under the subsystem's label.
#   Every test runs on the offscreen platform unless it starts an X server itself; GUI marks
#   those that show widgets.
function(gw_add_test name)
  cmake_parse_arguments(A "GUI" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} gw_testsupport Qt6::Test gw_warnings)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;GW_SOURCE_DIR=${PROJECT_SOURCE_DIR};GW_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/test-artifacts")
endfunction()

# gw_strict_warnings(TARGET...)
#   The warning set of code we own, beyond gw_warnings: -Wshadow and -Wold-style-cast. Qt and the
#   other libraries come in as system headers, so only our own code is held to it.
function(gw_strict_warnings)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      target_compile_options(${target} PRIVATE -Wshadow -Wold-style-cast)
    endif()
  endforeach()
endfunction()

# gw_strict_warnings_below(DIR [EXCEPT SUBDIR...])
#   gw_strict_warnings for every target made in DIR and the folders below it, except the named
#   folders (and what is below them). Called at the end of a folder's CMakeLists.txt.
function(gw_strict_warnings_below dir)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  gw_strict_warnings(${targets})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    get_filename_component(name ${sub} NAME)
    if(NOT name IN_LIST A_EXCEPT)
      gw_strict_warnings_below(${sub})
    endif()
  endforeach()
endfunction()

# Helpers that give every folder the same shape:
#   tzn_subsystem(NAME [DEPS ...])  - a module subsystem: the folder's *.cpp
#       (without *_test.cpp) become the static library tzn_NAME.
#   tzn_platform_library(NAME [DEPS ...]) - a platform stand-in: the folder's
#       *.cpp (without *_test.cpp) become the object library NAME_objects,
#       part of the one static library tznplatform (platform/CMakeLists.txt).
#       NAME is what others link: its headers and, for an executable only,
#       tznplatform. A command module takes the platform from the tavren
#       process that loads it. An executable that exports its symbols
#       (ENABLE_EXPORTS: tavren, and tests that load modules into their own
#       process) takes the whole library, so every module finds all of it.
#   tzn_command_module(NAME SOURCE...) - a command module NAME.so in the
#       module folder, exporting the names its sources mark and nothing else.
#   tzn_folder_tests(LIB [DEPS ...]) - each *_test.cpp of the folder becomes its
#       own test executable, linked with LIB, the DEPS and GoogleTest.
#   tzn_platform_doubles(TEST...) - tests that define platform functions of
#       their own (scripted or recording doubles of a service).
# Globbing keeps each folder self-contained: adding a source or a test file
# needs no edit of any CMakeLists.txt.

function(tzn_collect_sources out)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  foreach(f IN LISTS _all)
    if(NOT f MATCHES "_test\\.cpp$")
      list(APPEND _src ${f})
    endif()
  endforeach()
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

function(tzn_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  tzn_collect_sources(_src)
  add_library(tzn_${name} STATIC ${_src})
  target_include_directories(tzn_${name} PUBLIC ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/subsystems ${PROJECT_SOURCE_DIR}/modules)
  set_target_properties(tzn_${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(tzn_${name} PRIVATE TZN_BUILDING_MODULE)
  target_link_libraries(tzn_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tzn_platform_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  tzn_collect_sources(_src)
  add_library(${name}_objects OBJECT ${_src})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/platform/include)
  # Another stand-in among the DEPS is its objects' usage requirements (the
  # objects themselves are in tznplatform already).
  set(_deps)
  foreach(d IN LISTS ARG_DEPS)
    if(TARGET ${d}_objects)
      list(APPEND _deps ${d}_objects)
    else()
      list(APPEND _deps ${d})
    endif()
  endforeach()
  target_link_libraries(${name}_objects PUBLIC ${_deps})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)
  target_link_libraries(${name} INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<IF:$<BOOL:$<TARGET_PROPERTY:ENABLE_EXPORTS>>,$<LINK_LIBRARY:WHOLE_ARCHIVE,tznplatform>,tznplatform>>")
  set_property(GLOBAL APPEND PROPERTY TZN_PLATFORM_OBJECTS ${name}_objects)
endfunction()

# A command module: built with hidden visibility, so that it exports the
# names its sources mark (foundation/export.h) and nothing else;
# cmake/module.map keeps inside it what the compiler exports unmarked, the
# C++ library's template instantiations. It links no platform library: its
# platform calls resolve against the tavren process that loads it.
function(tzn_command_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${TAVREN_MODULE_DIR}
    INSTALL_RPATH "")
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/module.map)
endfunction()

function(tzn_folder_tests lib)
  if(NOT TAVREN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(t IN LISTS _tests)
    get_filename_component(_base ${t} NAME_WE)
    set(_exe ${_folder}_${_base})
    add_executable(${_exe} ${t})
    target_link_libraries(${_exe} PRIVATE ${lib} ${ARG_DEPS} tzn_test_support GTest::gmock GTest::gtest_main)
    set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    tzn_register_gtest(${_exe})
  endforeach()
endfunction()

# A test's own definitions of platform functions take the place of the
# platform's: the linker keeps the first definition it meets, the test's
# (the platform library comes after it), while the rest of the same
# platform unit is still linked from the library for the calls the test
# does not replace.
function(tzn_platform_doubles)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_link_options(${t} PRIVATE LINKER:--allow-multiple-definition)
    endif()
  endforeach()
endfunction()

# Registers a GoogleTest executable with CTest, with an environment that
# keeps tests away from the user's own keys, catalogues and modules. A test
# that calls GTEST_SKIP exits 0; CTest counts it as skipped, not passed, so
# scripts/test.sh can name it and its reason.
function(tzn_register_gtest exe)
  add_dependencies(${exe} tzn_catalogs)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # gtest_discover_tests splits a list-valued ENVIRONMENT into separate
  # properties, so the environment is set by an include file of our own
  # that CTest reads after the discovered tests (${exe}_TESTS).
  set(_env
    "TAVREN_CATALOGS=${TAVREN_CATALOG_DIR}"
    "TAVREN_MODULES=${TAVREN_MODULE_DIR}"
    "TAVREN_KEYSTORE=${CMAKE_BINARY_DIR}/testing/keyfiles"
    "TAVREN_TEST_BIN=${CMAKE_BINARY_DIR}/bin"
    "TAVREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "HOME=${CMAKE_BINARY_DIR}/testing/home")
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_environment.cmake)
  file(WRITE ${_file}
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES ENVIRONMENT \"${_env}\"\n    SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

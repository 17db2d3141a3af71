# kyv_test(<name> SOURCES <files...> LIBS <targets...> [ALONE])
# One GoogleTest test, registered with CTest under its own name.
#
# The tests of one part (the first two folder levels below the project:
# core/app, core/lib, vellit/service, ...) share one program named after it
# (core_app_tests), compiled in batches like the libraries: GoogleTest, JSON
# and the test support are compiled once a batch and the program is linked
# once, where a program per test took more than half of the build. Each
# CTest test still runs in a process of its own, on the tests of its own
# sources alone (--kyv_sources, cmake/test_main). ALONE gives the test a
# program of its own, named after it, for the ThreadSanitizer stages, which
# build just those.
#
# kyv_test_target(<var> <name>) sets <var> to the target that builds <name>,
# for its definitions, dependencies and properties.
add_library(kyv_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main/test_main.cpp)
target_link_libraries(kyv_test_main PUBLIC GTest::gtest)

function(kyv_test name)
  cmake_parse_arguments(T "ALONE" "" "SOURCES;LIBS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kyv_test(${name}): ${T_UNPARSED_ARGUMENTS} follow no keyword")
  endif()
  set(part "")
  if(T_ALONE)
    set(program ${name})
  else()
    file(RELATIVE_PATH part ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX MATCH "^[^/]+(/[^/]+)?" part "${part}")
    string(REPLACE "/" "_" program "${part}")
    if(NOT program MATCHES "_tests$")
      string(APPEND program "_tests")
    endif()
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    if(part)
      set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${part})
    endif()
    # The code under test comes optimised from its libraries; the test's own
    # sources need no more than -Og, which compiles a quarter faster (and
    # whose "maybe uninitialized" warnings are GCC's false alarms there).
    target_compile_options(${program} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og;-Wno-maybe-uninitialized>")
    target_link_libraries(${program} PRIVATE kyv_test_main Threads::Threads)
    # The repository's root, for the shipped files the tests read.
    target_compile_definitions(${program} PRIVATE KYV_REPO_ROOT="${PROJECT_SOURCE_DIR}")
  endif()
  target_sources(${program} PRIVATE ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  set_property(GLOBAL PROPERTY KYV_TEST_TARGET_${name} ${program})

  set(files "")
  foreach(source ${T_SOURCES})
    get_filename_component(file ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${file})
    list(APPEND files ${file})
  endforeach()
  list(JOIN files "," files)
  add_test(NAME ${name} COMMAND ${program} --kyv_sources=${files} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

function(kyv_test_target var name)
  get_property(program GLOBAL PROPERTY KYV_TEST_TARGET_${name})
  if(NOT program)
    message(FATAL_ERROR "kyv_test_target: no test ${name}")
  endif()
  set(${var} ${program} PARENT_SCOPE)
endfunction()

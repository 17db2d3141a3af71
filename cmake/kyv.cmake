# kyv_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program, registered with CTest under its own name.
function(kyv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The code under test comes optimised from its libraries; the test's own
  # sources need no more than -Og, which compiles a quarter faster (and
  # whose "maybe uninitialized" warnings are GCC's false alarms there).
  target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og;-Wno-maybe-uninitialized>")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

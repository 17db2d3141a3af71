# Precompiled headers: JSON, GoogleTest and the heavy standard headers are
# parsed once a build, not once a batch. Each host below compiles an empty
# source with the options of the targets that reuse its header; GCC refuses
# a header built with other options, and -Winvalid-pch makes that an error.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
set(KYV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>)
add_library(kyv_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/host.cpp)
target_precompile_headers(kyv_pch PRIVATE ${KYV_PCH_HEADERS})

# The code under test comes optimised from its libraries; the test's own
# sources need no more than -Og, which compiles a quarter faster (and whose
# "maybe uninitialized" warnings are GCC's false alarms there).
function(kyv_test_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og;-Wno-maybe-uninitialized>")
endfunction()
add_library(kyv_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/host.cpp)
kyv_test_options(kyv_test_pch)
target_link_libraries(kyv_test_pch PRIVATE GTest::gtest)
target_precompile_headers(kyv_test_pch PRIVATE ${KYV_PCH_HEADERS} <gtest/gtest.h>)

# kyv_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program, registered with CTest under its own name.
function(kyv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kyv_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM kyv_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# kyv_reuse_pch(<dir>): every library and program under <dir> that is
# compiled with the build's common options reuses kyv_pch. Position
# independent code and targets with options of their own would need a
# header of their own, so they go without.
function(kyv_reuse_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT pic AND NOT options AND NOT own
       AND NOT reused AND NOT t STREQUAL kyv_pch)
      target_precompile_headers(${t} REUSE_FROM kyv_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kyv_reuse_pch(${sub})
  endforeach()
endfunction()

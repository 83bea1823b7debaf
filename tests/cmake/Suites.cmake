# The launcher's GoogleTest programs, with the harness that they share; included by
# tests/CMakeLists.txt where GoogleTest is installed, which declares their cases as tests.

add_library(harness STATIC harness.cpp)
target_compile_features(harness PUBLIC cxx_std_20)
target_compile_definitions(harness PRIVATE
  "PAVRIN_TEST_APP_URL=\"${PAVRIN_APP_URL}\""
  "PAVRIN_TEST_BINARY=\"$<TARGET_FILE:pavrin>\""
  "PAVRIN_TEST_STAND_IN=\"${stand_in_file}\"")
target_link_libraries(harness PUBLIC GTest::gtest GTest::gmock)
add_dependencies(harness pavrin stand_in)
pavrin_sanitize(harness)
if(PAVRIN_SANITIZE)
  target_compile_definitions(harness PUBLIC PAVRIN_TEST_SANITIZED)
endif()
if(CMAKE_CROSSCOMPILING)
  target_compile_definitions(harness PUBLIC PAVRIN_TEST_EMULATED)
endif()

foreach(suite IN LISTS suites)
  add_executable(${suite} ${suite}.cpp)
  target_link_libraries(${suite} PRIVATE harness GTest::gmock_main)
  pavrin_sanitize(${suite})
endforeach()

# What a hostile row loads into the launcher to give it a hard descriptor limit of about 10^9:
# by its file name, from its directory on the library path, as the loader splits LD_PRELOAD at
# blanks, which a checkout's path may hold, and the library path at colons alone.
add_library(huge_hard_limit MODULE fixtures/huge_hard_limit.cpp)
target_compile_definitions(hostile_test PRIVATE
  "PAVRIN_TEST_HUGE_HARD_LIMIT=\"$<TARGET_FILE_NAME:huge_hard_limit>\""
  "PAVRIN_TEST_HUGE_HARD_LIMIT_DIR=\"$<TARGET_FILE_DIR:huge_hard_limit>\"")
add_dependencies(hostile_test huge_hard_limit)

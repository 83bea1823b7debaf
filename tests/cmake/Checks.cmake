# How every test is declared: pavrin_add_check, for the checks, the tables' rows, the placeholders
# and the launcher's GoogleTest suites alike. A test names the tools it needs, each mapped to the
# Debian package that brings it in tests/tools.txt; a test whose tool is missing is registered as
# skipped, naming the tool and its package, and the configure step names each missing tool with
# the tests it skips, once every test is declared. A check is handed what it declared through its
# environment: PAVRIN_NEEDS, the tools with their packages, which tests/check_lib.sh and
# tests/e2e/checks.py refuse to run without; and PAVRIN_FACTS, the build's facts that it checks
# against (tests/facts.sh in the build tree, written by tests/CMakeLists.txt).

set(PAVRIN_FACTS "${PROJECT_BINARY_DIR}/tests/facts.sh")

# CTest runs as many tests at once as this machine has processors (nproc, so that taskset and a
# container's quota count): the test presets hand it this file of processor slots, and every test
# takes one slot, or its PROCESSORS, from it. CMake 3.25's presets and CTest can name a fixed
# number of jobs alone, never the machine's count.
include(ProcessorCount)
ProcessorCount(pavrin_processors)
if(pavrin_processors LESS 1)
  set(pavrin_processors 1)
endif()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/tests/processors.json" CONTENT
     [[{"version": {"major": 1, "minor": 0}, "local": [{"processors": [{"id": "0", "slots": @pavrin_processors@}]}]}
]] @ONLY)

# The Debian package of each tool, read once.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tools.txt" tool_lines REGEX "^[^#]")
foreach(line IN LISTS tool_lines)
  string(REGEX MATCH "^([^ ]+) +([^ ].*)$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "tests/tools.txt: '${line}' is not a tool and its Debian package")
  endif()
  set_property(GLOBAL PROPERTY "pavrin_package_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()

# Sets out_var to tool as the configure step and a skip name it: with its Debian package, which
# tests/tools.txt must give.
function(pavrin_tool_named tool out_var)
  get_property(package GLOBAL PROPERTY "pavrin_package_of_${tool}")
  if(NOT package)
    message(FATAL_ERROR "${tool} has no Debian package in tests/tools.txt: add its line there")
  endif()
  if(package MATCHES " ")
    string(REPLACE " " " and " package "${package}")
    set(${out_var} "${tool} (Debian packages ${package})" PARENT_SCOPE)
  else()
    set(${out_var} "${tool} (Debian package ${package})" PARENT_SCOPE)
  endif()
endfunction()

# Sets out_var to whether tool can be run: a program found on PATH alone, as the checks look
# there; "python3-gi", Debian's python3 with GLib's bindings, with which the checks read the
# entries as GLib does; or "GoogleTest", found by find_package before the suites are declared.
function(pavrin_tool_found tool out_var)
  get_property(known GLOBAL PROPERTY "pavrin_tool_${tool}" SET)
  if(NOT known)
    if(tool STREQUAL "python3-gi")
      execute_process(COMMAND /usr/bin/python3 -c "from gi.repository import Gio"
                      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
      if(failed)
        set(found FALSE)
      else()
        set(found TRUE)
      endif()
    elseif(tool STREQUAL "GoogleTest")
      if(TARGET GTest::gtest AND TARGET GTest::gmock)
        set(found TRUE)
      else()
        set(found FALSE)
      endif()
    else()
      # A plain variable of this function's own, unset so that find_program searches: NO_CACHE
      # keeps no result from one tool to the next.
      unset(program)
      find_program(program "${tool}" NO_CACHE NO_DEFAULT_PATH PATHS ENV PATH)
      if(program)
        set(found TRUE)
      else()
        set(found FALSE)
      endif()
    endif()
    set_property(GLOBAL PROPERTY "pavrin_tool_${tool}" ${found})
  endif()
  get_property(found GLOBAL PROPERTY "pavrin_tool_${tool}")
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# pavrin_add_check(<name> COMMAND <command>... | GOOGLETEST | SKIP <reason>
#                  [NEEDS <tool>...] [LABELS <label>...]
#                  [INSTALLED] [PACKAGES] [SETUP <fixture>] [REQUIRES <fixture>...]
#                  [PASS <regex>] [NATIVE <reason>] [UNSANITIZED] [FOR_TARGET]
#                  [PROPERTIES <property> <value>...])
# Adds the test name, which runs command; its exit status 77 is a skip.
#   GOOGLETEST   name is a GoogleTest program of this directory: each of its cases is a test, with
#                these labels, and skips itself (GTEST_SKIP) without a tool that it needs.
#   SKIP         the test only says that it is skipped, and why.
#   NEEDS        the tools it runs, each a line of tests/tools.txt; without one, the test only says
#                that it is skipped, naming the tool and its package.
#   INSTALLED    it checks the tree that desktop_install installs to PAVRIN_PREFIX.
#   PACKAGES     it checks the packages that package_build makes in PAVRIN_PACKAGES.
#   SETUP, REQUIRES  it makes a fixture for others, or needs theirs.
#   PASS         it passes when its output matches regex.
#   NATIVE       a cross build skips it, saying why.
#   UNSANITIZED  a sanitized build leaves it out.
#   FOR_TARGET   the trees that it builds are built for the target of a cross build.
# Without PAVRIN_DEVELOPER_CHECKS, a test labelled package, e2e or lint is disabled, so that a
# distribution's package build never builds packages inside its own.
function(pavrin_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 check "GOOGLETEST;INSTALLED;PACKAGES;UNSANITIZED;FOR_TARGET"
                        "SKIP;SETUP;PASS;NATIVE" "COMMAND;NEEDS;LABELS;REQUIRES;PROPERTIES")
  if(check_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pavrin_add_check(${name}): unknown arguments ${check_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT check_COMMAND AND NOT check_GOOGLETEST AND NOT DEFINED check_SKIP)
    message(FATAL_ERROR "pavrin_add_check(${name}): give a COMMAND, GOOGLETEST or SKIP")
  endif()
  if(check_UNSANITIZED AND PAVRIN_SANITIZE)
    return()
  endif()
  if(check_GOOGLETEST)
    list(PREPEND check_NEEDS GoogleTest)
  endif()
  set(missing "")
  set(needs "")
  foreach(tool IN LISTS check_NEEDS)
    pavrin_tool_named("${tool}" named)
    get_property(package GLOBAL PROPERTY "pavrin_package_of_${tool}")
    string(REPLACE " " "," package "${package}")
    string(APPEND needs " ${tool}=${package}")
    pavrin_tool_found("${tool}" found)
    if(found)
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY pavrin_missing_tools "${named}")
    # A suite's cases that need a tool skip themselves; the suite runs.
    if(check_GOOGLETEST AND NOT tool STREQUAL "GoogleTest")
      set_property(GLOBAL APPEND PROPERTY "pavrin_skipped_without_${named}"
                   "the cases of ${name} that need it")
    else()
      set_property(GLOBAL APPEND PROPERTY "pavrin_skipped_without_${named}" "${name}")
      list(APPEND missing "${named}")
    endif()
  endforeach()
  string(STRIP "${needs}" needs)

  set(reason "")
  if(check_SKIP)
    set(reason "${check_SKIP}")
  elseif(check_NATIVE AND CMAKE_CROSSCOMPILING)
    set(reason "${check_NATIVE}")
  elseif(missing)
    list(JOIN missing ", " missing)
    set(reason "not installed: ${missing}")
  endif()

  if(check_GOOGLETEST AND NOT reason)
    # Each case reads the tools that its suite needs, as a check does (missing_tool in
    # tests/harness.hpp).
    set(properties ENVIRONMENT "PAVRIN_NEEDS=${needs}" RESOURCE_GROUPS "processors:1")
    if(check_LABELS)
      list(APPEND properties LABELS "${check_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
    return()
  endif()
  if(reason)
    # The reason goes in as an argument, so that no quote in it can end the command early.
    add_test(NAME "${name}" COMMAND bash -c [[echo "skipped: $1"; exit 77]] bash "${reason}")
  else()
    add_test(NAME "${name}" COMMAND ${check_COMMAND})
    set_property(TEST "${name}" PROPERTY ENVIRONMENT "PAVRIN_FACTS=${PAVRIN_FACTS}"
                                                     "PAVRIN_NEEDS=${needs}")
    if(check_FOR_TARGET AND CMAKE_CROSSCOMPILING)
      set_property(TEST "${name}" APPEND PROPERTY ENVIRONMENT
        "PAVRIN_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
        "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
    endif()
    if(DEFINED check_PASS)
      set_property(TEST "${name}" PROPERTY PASS_REGULAR_EXPRESSION "${check_PASS}")
    endif()
  endif()
  set_tests_properties("${name}" PROPERTIES SKIP_RETURN_CODE 77)

  # A test that only says it is skipped needs no fixture made for it.
  set(required ${check_REQUIRES})
  if(check_INSTALLED)
    list(APPEND required installed)
  endif()
  if(check_PACKAGES)
    list(APPEND required packages)
  endif()
  if(required AND NOT reason)
    set_property(TEST "${name}" PROPERTY FIXTURES_REQUIRED ${required})
  endif()
  if(check_SETUP)
    set_property(TEST "${name}" PROPERTY FIXTURES_SETUP "${check_SETUP}")
  endif()
  if(check_LABELS)
    set_property(TEST "${name}" PROPERTY LABELS ${check_LABELS})
  endif()
  if(check_PROPERTIES)
    set_tests_properties("${name}" PROPERTIES ${check_PROPERTIES})
  endif()
  get_test_property("${name}" PROCESSORS processors)
  if(NOT processors)
    set(processors 1)
  elseif(processors GREATER pavrin_processors)
    set(processors ${pavrin_processors})
  endif()
  set_property(TEST "${name}" PROPERTY RESOURCE_GROUPS "processors:${processors}")
  if(NOT PAVRIN_DEVELOPER_CHECKS)
    foreach(label IN ITEMS package e2e lint)
      if(label IN_LIST check_LABELS)
        set_property(TEST "${name}" PROPERTY DISABLED TRUE)
      endif()
    endforeach()
  endif()
endfunction()

# Names each missing tool and the tests that skip without it.
function(pavrin_report_missing_tools)
  get_property(tools GLOBAL PROPERTY pavrin_missing_tools)
  list(REMOVE_DUPLICATES tools)
  foreach(tool IN LISTS tools)
    get_property(tests GLOBAL PROPERTY "pavrin_skipped_without_${tool}")
    list(JOIN tests ", " tests)
    message(STATUS "${tool} is not installed: skipping ${tests}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL pavrin_report_missing_tools)

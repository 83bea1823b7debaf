# Tests that state the tools they need. A test whose tool is missing is registered as skipped,
# naming the tool, and the configure step names each missing tool with the tests it skips, once
# every test is declared.

# Sets out_var to whether tool can be run: a program found on PATH alone, as the checks look
# there; or "python3-gi", Debian's python3 with GLib's bindings, with which the checks read the
# entries as GLib does.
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

# Notes that tool is missing and that what it names skips without it, for the configure step to say.
function(pavrin_missing_tool tool skipped)
  set_property(GLOBAL APPEND PROPERTY pavrin_missing_tools "${tool}")
  set_property(GLOBAL APPEND PROPERTY "pavrin_skipped_without_${tool}" "${skipped}")
endfunction()

# pavrin_add_check(<name> COMMAND <command>... [NEEDS <tool>...] [LABELS <label>...]
#                  [PROPERTIES <property> <value>...])
# Adds the test name, whose exit status 77 is a skip; where a tool that it needs is missing, a test
# of that name that only says so and skips.
function(pavrin_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 check "" "" "COMMAND;NEEDS;LABELS;PROPERTIES")
  set(missing)
  foreach(tool IN LISTS check_NEEDS)
    pavrin_tool_found("${tool}" found)
    if(NOT found)
      list(APPEND missing "${tool}")
      pavrin_missing_tool("${tool}" "${name}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    add_test(NAME "${name}" COMMAND bash -c [[echo "skipped: not installed: $1"; exit 77]] bash
                                        "${missing}")
  else()
    add_test(NAME "${name}" COMMAND ${check_COMMAND})
  endif()
  set_tests_properties("${name}" PROPERTIES SKIP_RETURN_CODE 77)
  if(check_LABELS)
    set_tests_properties("${name}" PROPERTIES LABELS "${check_LABELS}")
  endif()
  if(check_PROPERTIES)
    set_tests_properties("${name}" PROPERTIES ${check_PROPERTIES})
  endif()
endfunction()

# pavrin_gtest_needs(<suite> <tool>...): some cases of the GoogleTest suite need these tools, and
# skip, naming the tool, without them; the configure step says so.
function(pavrin_gtest_needs suite)
  foreach(tool IN LISTS ARGN)
    pavrin_tool_found("${tool}" found)
    if(NOT found)
      pavrin_missing_tool("${tool}" "the cases of ${suite} that need it")
    endif()
  endforeach()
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

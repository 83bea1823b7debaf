# A cross build runs its tests under qemu-user: the test programs through
# CMAKE_CROSSCOMPILING_EMULATOR, the launcher they start through qemu-user's binfmt handler.
#
# qemu-user rebuilds the environment of each program it runs and keeps descriptors and a signal
# mask of its own, so a stand-in that it ran would record qemu-user's state instead of what the
# launcher handed it. The stand-in is therefore built for this machine: the kernel runs it
# natively, straight from the launcher's execve. pavrin_stand_in sets out_var to the path of the
# stand-in for the tests.
function(pavrin_stand_in source out_var)
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(stand_in "${source}")
    target_compile_features(stand_in PRIVATE cxx_std_20)
    target_link_options(stand_in PRIVATE -static)
    set(${out_var} "$<TARGET_FILE:stand_in>" PARENT_SCOPE)
    return()
  endif()
  find_program(PAVRIN_HOST_CXX NAMES c++ g++ DOC "This machine's own C++ compiler, for the stand-in"
               NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/fixtures/stand_in")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${PAVRIN_HOST_CXX}" -std=c++20 -O2 -Wall -Wextra -static -o "${output}" "${source}"
    DEPENDS "${source}"
    COMMENT "Building the stand-in for this machine"
    VERBATIM)
  add_custom_target(stand_in DEPENDS "${output}")
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# The tests start the target's launcher as they would a native one, which the kernel does only
# through qemu-user's binfmt handler: without it every test would fail on "Exec format error".
# This one says so, and that the launcher runs there at all.
function(pavrin_add_emulation_check)
  if(NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  get_filename_component(handler "${emulator}" NAME)
  string(REGEX REPLACE "-static$" "" handler "${handler}")
  set(script [=[
    if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$1" 2>/dev/null; then
      echo "the binfmt handler $1 is not registered: install qemu-user-static and binfmt-support, mount binfmt_misc and run update-binfmts --enable $1"
      exit 1
    fi
    env -i "$2"
  ]=])
  pavrin_add_check(emulation_runs_the_launcher
    COMMAND bash -c "${script}" bash "${handler}" "$<TARGET_FILE:pavrin>"
    PASS "no browser found; open manually")
endfunction()

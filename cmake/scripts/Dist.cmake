# Run by the dist target: makes the release tarball, <OUTPUT_DIR>/<NAME>.tar.gz, and its checksum
# beside it, <NAME>.tar.gz.sha256, as sha256sum -c reads it.
#
# The tarball holds the files that git tracks in SOURCE_DIR, as the commit checked out has them,
# and the rpm build file SPEC for rpmbuild -ta, all below <NAME>/: a work tree where a tracked file
# differs from the commit is refused, naming the files. It is the same bytes from any clone, in any
# folder, under any umask and at any time: the members come in git's order, owned by root, with
# the modes that git keeps (0644, or 0755 for a program) and every timestamp at EPOCH, or at
# SOURCE_DATE_EPOCH where that is set; gzip -n leaves out its own name and time.
cmake_policy(VERSION 3.25)

foreach(variable IN ITEMS SOURCE_DIR OUTPUT_DIR NAME EPOCH SPEC)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "Dist.cmake needs -D${variable}=...")
  endif()
endforeach()
set(epoch "${EPOCH}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()

set(tarball "${OUTPUT_DIR}/${NAME}.tar.gz")
set(files "${OUTPUT_DIR}/${NAME}.files")
set(partial "${tarball}.partial")

# The list of members goes to tar in a file, separated by NUL, so that no name is ever split.
execute_process(COMMAND git -C "${SOURCE_DIR}" ls-files -z
                OUTPUT_FILE "${files}" RESULT_VARIABLE listed ERROR_VARIABLE why)
if(NOT listed EQUAL 0)
  file(REMOVE "${files}")
  message(FATAL_ERROR "The release tarball is made from a git clone, and ${SOURCE_DIR} is none: "
                      "${why}")
endif()
# The members are read from the work tree, which is the commit where no tracked file is changed.
execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes RESULT_VARIABLE read ERROR_VARIABLE why)
if(NOT read EQUAL 0)
  file(REMOVE "${files}")
  message(FATAL_ERROR "Cannot tell whether ${SOURCE_DIR} is as its commit has it: ${why}")
endif()
if(changes)
  file(REMOVE "${files}")
  # Each line is the file's state in two letters, a blank and its name.
  string(REPLACE "\n" ";" lines "${changes}")
  set(changed "")
  foreach(line IN LISTS lines)
    if(line)
      string(SUBSTRING "${line}" 3 -1 name)
      list(APPEND changed "${name}")
    endif()
  endforeach()
  list(JOIN changed ", " changed)
  message(FATAL_ERROR "The release tarball is made from the commit, and these tracked files differ "
                      "from it: ${changed}. Commit them, or set them aside with git stash.")
endif()
get_filename_component(spec_dir "${SPEC}" DIRECTORY)
get_filename_component(spec_name "${SPEC}" NAME)
execute_process(
  COMMAND tar --create --file=- --format=gnu --owner=0 --group=0 --numeric-owner
          --mode=go-w,a+rX,u+w "--mtime=@${epoch}" "--transform=flags=r;s|^|${NAME}/|"
          -C "${SOURCE_DIR}" --null "--files-from=${files}" -C "${spec_dir}" "${spec_name}"
  COMMAND gzip -9 -n
  OUTPUT_FILE "${partial}"
  RESULTS_VARIABLE made)
file(REMOVE "${files}")
if(NOT made STREQUAL "0;0")
  file(REMOVE "${partial}")
  message(FATAL_ERROR "Cannot make ${tarball}: tar and gzip ended with ${made}")
endif()
file(RENAME "${partial}" "${tarball}")
file(SHA256 "${tarball}" digest)
file(WRITE "${tarball}.sha256" "${digest}  ${NAME}.tar.gz\n")
message(STATUS "${tarball}\n   ${digest}")

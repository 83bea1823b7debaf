# The folder that CI keeps its Debian roots and sysroots in between runs, each under the name of
# its kind (tests/roots.sh makes them there): the default of every root and sysroot that a check or
# the release build uses derives from it, so that a tree finds what CI made without a flag. The
# environment's PAVRIN_ROOTS, which tests/roots.sh reads too, gives it to a new tree.
if(DEFINED ENV{PAVRIN_ROOTS})
  set(pavrin_roots_default "$ENV{PAVRIN_ROOTS}")
else()
  set(pavrin_roots_default "/var/cache/pavrin-ci")
endif()
set(PAVRIN_ROOTS "${pavrin_roots_default}" CACHE PATH
    "The folder that holds CI's Debian roots and sysroots, each named for its kind (tests/roots.sh)")

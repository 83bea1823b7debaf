# The folder that CI keeps its Debian roots and sysroots in between runs, each under the name of
# its kind (tools/roots.sh makes them there): the default of every root and sysroot that a check or
# the release build uses derives from it, so that a tree finds what CI made without a flag. Its
# default is the one that tools/roots.sh names, the environment's PAVRIN_ROOTS or its own, so that
# the folder is named there alone. Only the developers' checks and the release build read a root:
# a packager's configure step asks tools/roots.sh nothing and keeps no root in its cache.
set(pavrin_reads_roots FALSE)
if(PAVRIN_DEVELOPER_CHECKS OR PAVRIN_RELEASE)
  set(pavrin_reads_roots TRUE)
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../tools/roots.sh" folder
                  OUTPUT_VARIABLE pavrin_roots_default OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(PAVRIN_ROOTS "${pavrin_roots_default}" CACHE PATH
      "The folder that holds CI's Debian roots and sysroots, each named for its kind (tools/roots.sh)")
endif()

# pavrin_root(<variable> <kind> <help>): the cache variable that names the root of that kind,
# PAVRIN_ROOTS/<kind> unless set otherwise; where no check reads a root, it stays unset.
function(pavrin_root variable kind help)
  if(pavrin_reads_roots)
    set(${variable} "${PAVRIN_ROOTS}/${kind}" CACHE PATH "${help}")
  endif()
endfunction()

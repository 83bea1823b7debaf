# The folder that CI keeps its Debian roots and sysroots in between runs, each under the name of
# its kind (tools/roots.sh makes them there): the default of every root and sysroot that a check or
# the release build uses derives from it, so that a tree finds what CI made without a flag. Its
# default is the one that tools/roots.sh names, the environment's PAVRIN_ROOTS or its own, so that
# the folder is named there alone.
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../tools/roots.sh" folder
                OUTPUT_VARIABLE pavrin_roots_default OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(PAVRIN_ROOTS "${pavrin_roots_default}" CACHE PATH
    "The folder that holds CI's Debian roots and sysroots, each named for its kind (tools/roots.sh)")

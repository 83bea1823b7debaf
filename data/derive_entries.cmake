# Writes the installed desktop entries from the main one, run as
#   cmake -DMAIN=<entry> -DOUT_DIR=<dir> -DIDS=<main id>;<brand id>... -P derive_entries.cmake
# The main entry is written as it is. Each further brand's entry is the same program under the
# name that brand's Wayland windows match, kept out of menus by NoDisplay, and without the
# StartupWMClass that would make an X11 window match more than the main entry. A comment says
# which brand it is for.
file(READ "${MAIN}" entry)
# The note to translators in the template is for them alone.
string(REGEX REPLACE "\n# Translators:[^\n]*" "" entry "${entry}")
list(POP_FRONT IDS main_id)
file(WRITE "${OUT_DIR}/${main_id}" "${entry}")
string(REGEX REPLACE "\nStartupWMClass=[^\n]*" "\nNoDisplay=true" brand_entry "${entry}")
if(brand_entry STREQUAL entry)
  message(FATAL_ERROR "${MAIN} has no StartupWMClass line to replace")
endif()
foreach(id IN LISTS IDS)
  string(REGEX REPLACE "-.*" "" brand "${id}")
  file(WRITE "${OUT_DIR}/${id}"
       "# Matches the Wayland windows of browsers of the ${brand} brand; menus do not list it.\n"
       "${brand_entry}")
endforeach()

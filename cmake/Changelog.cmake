# The changelog, data/changelog, is kept in Debian's format, the one source of the release notes
# for both packages and the software-centre metadata. This reads it into the forms the others
# want.

set(PAVRIN_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# Sets, in the caller's scope, PAVRIN_VERSION, PAVRIN_RELEASE_DATE (YYYY-MM-DD) and
# PAVRIN_RELEASE_EPOCH (the seconds since the epoch at the release) from the newest entry of the
# changelog at path, which is where a release is made: the version, the manual page's date and
# every timestamp in the packages and the release tarball come from it. Stops the configuration
# when the entry cannot be read.
function(pavrin_newest_release path)
  file(STRINGS "${path}" heading LIMIT_COUNT 1 ENCODING UTF-8)
  file(STRINGS "${path}" trailer REGEX "^ -- " LIMIT_COUNT 1 ENCODING UTF-8)
  if(NOT heading MATCHES "^pavrin \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
    message(FATAL_ERROR "${path} does not begin with the entry of a release: '${heading}'")
  endif()
  set(PAVRIN_VERSION "${CMAKE_MATCH_1}" PARENT_SCOPE)
  if(NOT trailer MATCHES "^ -- .+ <[^>]+>  ([A-Z][a-z][a-z], .+)$")
    message(FATAL_ERROR "${path}: the newest entry has no date: '${trailer}'")
  endif()
  # The trailer's date is RFC 5322's, which date reads.
  execute_process(COMMAND date --utc "--date=${CMAKE_MATCH_1}" "+%s;%F" OUTPUT_VARIABLE release
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(GET release 0 epoch)
  list(GET release 1 day)
  set(PAVRIN_RELEASE_EPOCH "${epoch}" PARENT_SCOPE)
  set(PAVRIN_RELEASE_DATE "${day}" PARENT_SCOPE)
endfunction()

# Escapes text for XML character data.
function(pavrin_xml_escape text out_var)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Reads the changelog at path and sets, in the caller's scope:
#   PAVRIN_RPM_CHANGELOG   its entries as an RPM %changelog, release "-1" of each version
#   PAVRIN_RELEASES_XML    its entries as AppStream <release> elements, whose notes are not
#                          given to translators
function(pavrin_read_changelog path)
  file(STRINGS "${path}" lines)
  set(rpm "")
  set(xml "")
  set(rpm_items "")
  set(xml_items "")
  set(item "")
  # Ends the item being read; its text may hold ";", so it is kept in strings, not in a list.
  macro(finish_item)
    if(item)
      string(APPEND rpm_items "- ${item}\n")
      pavrin_xml_escape("${item}" escaped)
      string(APPEND xml_items "          <li>${escaped}</li>\n")
    endif()
    set(item "")
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^pavrin \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+$")
      set(entry_version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \\* (.*)$")
      finish_item()
      set(item "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND item " ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ -- (.+ <[^>]+>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      finish_item()
      set(author "${CMAKE_MATCH_1}")
      set(weekday "${CMAKE_MATCH_2}")
      math(EXPR day "${CMAKE_MATCH_3}")
      set(month_name "${CMAKE_MATCH_4}")
      set(year "${CMAKE_MATCH_5}")
      list(FIND PAVRIN_MONTHS "${month_name}" month_index)
      math(EXPR month "${month_index} + 1")
      if(month LESS 10)
        set(month "0${month}")
      endif()
      if(day LESS 10)
        set(day "0${day}")
      endif()
      # RPM's changelog is newest first too, with a "- " line for each item.
      string(APPEND rpm "* ${weekday} ${month_name} ${day} ${year} ${author} - ${entry_version}-1\n"
                        "${rpm_items}\n")
      string(APPEND xml
        "    <release version=\"${entry_version}\" date=\"${year}-${month}-${day}\">\n"
        "      <description translate=\"no\">\n        <ul>\n${xml_items}        </ul>\n      </description>\n"
        "    </release>\n")
      set(rpm_items "")
      set(xml_items "")
    endif()
  endforeach()
  string(STRIP "${rpm}" rpm)
  string(STRIP "${xml}" xml)
  set(PAVRIN_RPM_CHANGELOG "${rpm}\n" PARENT_SCOPE)
  set(PAVRIN_RELEASES_XML "${xml}" PARENT_SCOPE)
endfunction()

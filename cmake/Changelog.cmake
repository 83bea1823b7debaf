# The changelog, data/changelog, is kept in Debian's format, the one source of the release notes
# for both packages and the software-centre metadata. This reads it into the forms the others
# want.

set(PAVRIN_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# Sets out_var to the seconds since the epoch at midnight UTC of date, given as YYYY-MM-DD.
function(pavrin_epoch_of date out_var)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "'${date}' is no date of the form YYYY-MM-DD")
  endif()
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  # Days from the civil date, counting years from March so that the leap day comes last.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month_from_march "${month} + 9")
  else()
    math(EXPR month_from_march "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out_var} "${seconds}" PARENT_SCOPE)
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
# and stops the configuration when its newest entry is not of version and date, so that the
# packages and the metadata cannot tell of different releases.
function(pavrin_read_changelog path version date)
  file(STRINGS "${path}" lines)
  set(rpm "")
  set(xml "")
  set(rpm_items "")
  set(xml_items "")
  set(item "")
  set(newest "")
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
      if(NOT newest)
        set(newest "${entry_version} ${year}-${month}-${day}")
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
  if(NOT newest STREQUAL "${version} ${date}")
    message(FATAL_ERROR "The newest entry of ${path} is of '${newest}', not of version ${version} "
                        "released ${date}: give the release an entry, or the entry its release.")
  endif()
  string(STRIP "${rpm}" rpm)
  string(STRIP "${xml}" xml)
  set(PAVRIN_RPM_CHANGELOG "${rpm}\n" PARENT_SCOPE)
  set(PAVRIN_RELEASES_XML "${xml}" PARENT_SCOPE)
endfunction()

# Builds the header that embeds the report page into the HTML writer: the page skeleton
# (src/html/report.html) with the stylesheet put in at "<!-- style -->", split at
# "<!-- report data -->" into what comes before the data and what comes after it, the
# script leading the second part.
#   cmake -DSOURCE_DIR=<src/html> -DOUTPUT=<html_assets.hpp> -P embed_html.cmake
file(READ ${SOURCE_DIR}/report.html page)
file(READ ${SOURCE_DIR}/report.css style)
file(READ ${SOURCE_DIR}/report.js script)

string(FIND "${page}" "<!-- style -->\n" style_at)
string(FIND "${page}" "<!-- report data -->\n" data_at)
if(style_at EQUAL -1 OR data_at EQUAL -1 OR data_at LESS style_at)
  message(FATAL_ERROR "report.html: the markers <!-- style --> and <!-- report data --> are missing")
endif()
string(REPLACE "<!-- style -->\n" "<style>\n${style}</style>\n" page "${page}")
string(FIND "${page}" "<!-- report data -->\n" data_at)
string(SUBSTRING "${page}" 0 ${data_at} before)
string(LENGTH "<!-- report data -->\n" marker_length)
math(EXPR after_at "${data_at} + ${marker_length}")
string(SUBSTRING "${page}" ${after_at} -1 rest)
set(after "<script>\n${script}</script>\n${rest}")

foreach(part before after)
  string(FIND "${${part}}" ")vokc_html\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the report page contains the raw string delimiter )vokc_html\"")
  endif()
endforeach()
# Inside a <script> element the HTML parser ends the script at "</script".
string(TOLOWER "${script}" lower_script)
string(FIND "${lower_script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "report.js must not contain </script")
endif()

set(header "// Generated from src/html by cmake/embed_html.cmake; edit those files instead.
#pragma once

#include <string_view>

namespace vok_formats {

// The report page up to its data element, and from the end of that element on.
inline constexpr std::string_view kHtmlBeforeData = R\"vokc_html(${before})vokc_html\";
inline constexpr std::string_view kHtmlAfterData = R\"vokc_html(${after})vokc_html\";

}  // namespace vok_formats
")
# Rewritten only when it changes, so that the writer is not rebuilt for nothing.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL header)
  file(WRITE ${OUTPUT} "${header}")
endif()

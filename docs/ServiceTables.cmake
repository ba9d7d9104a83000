# Turns the tables of settings and error codes in service/README.md, their
# list of record, into man(7) markup for relaygated(8), so that the manual
# page cannot fall behind the service.

# Markdown cell text as troff text: `code` in bold, backslashes and a
# leading dot or quote made harmless.
function(_relaygate_roff_text out text)
  # A pointer to the README's own prose means nothing in the manual page.
  string(REPLACE " (see below)" "" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets `config_out` and `codes_out` to the two tables of `readme` as
# .TP paragraphs.
function(relaygate_service_tables readme config_out codes_out)
  file(READ "${readme}" content)
  # One list entry per line; the semicolons of the text must survive that.
  string(REPLACE ";" "<semicolon>" content "${content}")
  # Square brackets would hide the separators from list splitting too.
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(section "")
  set(config "")
  set(codes "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      set(section "${line}")
    elseif(line MATCHES "^Values of \"ns3:ErrorCode\"")
      set(section "codes")
    endif()
    if(section STREQUAL "## Configuration" AND line MATCHES "^\\| `([A-Za-z]+)` \\| ([^|]*) \\| (.*) \\|$")
      set(key "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_2}" default)
      _relaygate_roff_text(meaning "${CMAKE_MATCH_3}")
      _relaygate_roff_text(default "${default}")
      string(APPEND config ".TP\n.B ${key}\n${meaning} (default: ${default})\n")
    elseif(section STREQUAL "codes" AND line MATCHES "^\\| ([0-9]+) \\| ([^|]*) \\| (.*) \\|$")
      set(code "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_2}" operations)
      _relaygate_roff_text(meaning "${CMAKE_MATCH_3}")
      string(APPEND codes ".TP\n.B ${code}\n${meaning} (${operations})\n")
    endif()
  endforeach()
  if(config STREQUAL "" OR codes STREQUAL "")
    message(FATAL_ERROR "docs: no table of settings or of error codes found in ${readme}")
  endif()
  foreach(table config codes)
    string(REPLACE "<semicolon>" ";" ${table} "${${table}}")
    string(REPLACE "<open>" "[" ${table} "${${table}}")
    string(REPLACE "<close>" "]" ${table} "${${table}}")
  endforeach()
  set(${config_out} "${config}" PARENT_SCOPE)
  set(${codes_out} "${codes}" PARENT_SCOPE)
endfunction()

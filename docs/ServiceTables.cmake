# Turns the tables of settings and error codes in service/README.md, their
# list of record, into man(7) markup for relaygated(8), so that the manual
# page cannot fall behind the service.

# Markdown cell text as troff text: `code` in bold, backslashes and a
# leading dot or quote made harmless.
function(_relaygate_roff_text out text)
  # A pointer to the README's own prose means nothing in the manual page:
  # the logs have a section of their own there, the rest stays in the README.
  string(REPLACE " (see below)" "" text "${text}")
  string(REPLACE "see \"Logs\" below" "see LOGS" text "${text}")
  string(REGEX REPLACE "see \"([A-Za-z ]+)\"" "see \"\\1\" in the service's README" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets `lines_out` to the lines of `readme` as a list; what list splitting
# would take (semicolons, square brackets) is masked, for
# _relaygate_unmask to restore.
function(_relaygate_readme_lines lines_out readme)
  file(READ "${readme}" content)
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(${lines_out} "${lines}" PARENT_SCOPE)
endfunction()

# Sets `out` to `text` with what _relaygate_readme_lines masked restored.
function(_relaygate_unmask out text)
  string(REPLACE "<semicolon>" ";" text "${text}")
  string(REPLACE "<open>" "[" text "${text}")
  string(REPLACE "<close>" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets `config_out` and `codes_out` to the two tables of `readme` as
# .TP paragraphs.
function(relaygate_service_tables readme config_out codes_out)
  _relaygate_readme_lines(lines "${readme}")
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
  _relaygate_unmask(config "${config}")
  _relaygate_unmask(codes "${codes}")
  set(${config_out} "${config}" PARENT_SCOPE)
  set(${codes_out} "${codes}" PARENT_SCOPE)
endfunction()

# Sets `keys_out` to the table of federation keys in section "## Federation"
# of `readme` as .TP paragraphs; a row may name two keys ("`A`, `B`").
function(relaygate_federation_keys readme keys_out)
  _relaygate_readme_lines(lines "${readme}")
  set(section "")
  set(keys "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      set(section "${line}")
    endif()
    if(section STREQUAL "## Federation" AND
       line MATCHES "^\\| (`[A-Za-z]+`(, `[A-Za-z]+`)?) \\| ([^|]*) \\| (.*) \\|$")
      string(REPLACE "`" "" key "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_3}" default)
      _relaygate_roff_text(meaning "${CMAKE_MATCH_4}")
      _relaygate_roff_text(default "${default}")
      string(APPEND keys ".TP\n.B ${key}\n${meaning} (default: ${default})\n")
    endif()
  endforeach()
  if(keys STREQUAL "")
    message(FATAL_ERROR "docs: no table of federation keys found in ${readme}")
  endif()
  _relaygate_unmask(keys "${keys}")
  set(${keys_out} "${keys}" PARENT_SCOPE)
endfunction()

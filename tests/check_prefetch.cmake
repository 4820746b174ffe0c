# Fails unless the player plug-in's code asks the cache for what its blocks
# are about to read: the frames of the player two ahead (the players' order),
# a play's own next frames, and a real-time block's warm-up. These are hints
# only, which change nothing a test can see; a compiler may take a routine
# made of them for one without effect and drop its calls, and the player then
# streams correctly but waits on memory for every block's frames. So the
# built plug-in's instructions are looked at: each group names the routines
# that may hold its hints (inlined where the optimiser puts them), and one of
# them must hold at least one prefetch instruction.
include(${CMAKE_CURRENT_LIST_DIR}/tool_lines.cmake)
tool_lines(lines objdump -d --no-show-raw-insn -C ${PLUGIN})
# Routine by routine: a line "<address> <name>:" starts each.
set(routine "")
set(with_hints "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.+)>:$")
    set(routine "${CMAKE_MATCH_1}")
  elseif(line MATCHES "prefetch" AND NOT routine STREQUAL "")
    list(APPEND with_hints "${routine}")
    set(routine "")  # once is enough
  endif()
endforeach()
set(groups
  "the players' order:order_begin|voice_perform"
  "a play's next frames:prefetch_run|advance_exact|render_exact|play_plain"
  "the interpolated plays' next frames:prefetch_frames|render_interpolated"
  "a real-time block's warm-up:warm_state|play_warm|perform_block")
foreach(group IN LISTS groups)
  string(REGEX REPLACE "^([^:]+):(.+)$" "\\1" what "${group}")
  string(REGEX REPLACE "^([^:]+):(.+)$" "\\2" names "${group}")
  set(found FALSE)
  foreach(r IN LISTS with_hints)
    if(r MATCHES "(${names})\\(")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no prefetch instruction for ${what} in ${PLUGIN} (looked in: ${names}); routines with hints: ${with_hints}")
  endif()
endforeach()

# Fails unless `nm -D --defined-only` lists exactly one function, main, in
# the plug-in.
include(${CMAKE_CURRENT_LIST_DIR}/tool_lines.cmake)
tool_lines(lines nm -D --defined-only ${PLUGIN})
set(functions "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [TtWiI] (.+)$")
    list(APPEND functions "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT functions STREQUAL "main")
  string(REPLACE ";" "\n" listed "${lines}")
  message(FATAL_ERROR "the plug-in exports these functions: ${functions}\n${listed}")
endif()

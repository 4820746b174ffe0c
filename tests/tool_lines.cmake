# For the scripts that look at a built plug-in: the lines a tool prints
# (into `var` in the caller's scope), or a failure that names the tool and
# the plug-in (${PLUGIN}).
function(tool_lines var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(GET ARGN 0 tool)
    message(FATAL_ERROR "${tool} failed on ${PLUGIN}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

# Runs one cuehost script in a fresh work folder and compares what it prints
# on standard output, and its exit status, with what the script expects.
#
#   cmake -DCUEHOST=... -DPLUGINS=... -DFIXTURES=... -DSCRIPT=NAME.cuehost
#         -DWORK=folder -P run_script.cmake
#
# NAME.expected beside the script holds the exact standard output. Comment
# lines at the top of the script may say more:
#
#   # exit: N              the exit status (default 0)
#   # args: WORD...        cuehost's arguments after --plugins and -p, in place
#                          of the script's path; @script stands for that path
#   # compare: FILE WANT   after the run, the work folder's FILE must hold
#                          exactly the bytes of WANT (beside the script)
#   # slice: FILE FIXTURE OFFSET LENGTH
#                          after the run, the work folder's FILE must hold
#                          exactly the LENGTH bytes of the sound fixture
#                          FIXTURE (in the fixtures folder) that start at
#                          byte OFFSET; LENGTH 0 wants an empty FILE
#
# Work that runs in the background (reads on the file service's threads)
# may end in any order, and so may the lines it prints. A script marks such
# a stretch with `echo -- any order` before it and `echo --` after it: the
# lines between the two markers are compared as a set, everything else line
# by line.
#
# The script is also given as standard input, for runs that read "-".

foreach(v CUEHOST PLUGINS FIXTURES SCRIPT WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_script.cmake: ${v} is not set")
  endif()
endforeach()

get_filename_component(script_dir "${SCRIPT}" DIRECTORY)
get_filename_component(script_name "${SCRIPT}" NAME_WLE)
set(expected_file "${script_dir}/${script_name}.expected")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(want_exit 0)
set(run_args "${SCRIPT}")
set(compares "")
set(slices "")
file(STRINGS "${SCRIPT}" directives REGEX "^# (exit|args|compare|slice):")
foreach(line IN LISTS directives)
  if(line MATCHES "^# exit: *([0-9]+) *$")
    set(want_exit "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^# args:(.*)$")
    separate_arguments(run_args UNIX_COMMAND "${CMAKE_MATCH_1}")
    list(TRANSFORM run_args REPLACE "^@script$" "${SCRIPT}")
  elseif(line MATCHES "^# compare: *([^ ]+) +([^ ]+) *$")
    list(APPEND compares "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  elseif(line MATCHES "^# slice: *([^ ]+) +([^ ]+) +([0-9]+) +([0-9]+) *$")
    list(APPEND slices "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}=${CMAKE_MATCH_3}=${CMAKE_MATCH_4}")
  else()
    message(FATAL_ERROR "${SCRIPT}: cannot read the directive: ${line}")
  endif()
endforeach()

execute_process(
  COMMAND "${CUEHOST}" --plugins "${PLUGINS}" -p "${FIXTURES}" ${run_args}
  WORKING_DIRECTORY "${WORK}"
  INPUT_FILE "${SCRIPT}"
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  TIMEOUT 120)

file(WRITE "${WORK}/${script_name}.actual" "${out}")

# The text with the lines of each "-- any order" stretch sorted. Lines are
# handled as a CMake list, so their ';' are set aside first.
function(settle_order text out_var)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(result "")
  set(stretch "")
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(inside AND line STREQUAL "--")
      list(SORT stretch)
      list(APPEND result ${stretch} "--")
      set(stretch "")
      set(inside FALSE)
    elseif(inside)
      list(APPEND stretch "${line}")
    else()
      list(APPEND result "${line}")
      if(line STREQUAL "-- any order")
        set(inside TRUE)
      endif()
    endif()
  endforeach()
  list(APPEND result ${stretch})
  string(REPLACE ";" "\n" result "${result}")
  string(REPLACE "<semicolon>" ";" result "${result}")
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()
set(failed "")

if(NOT EXISTS "${expected_file}")
  string(APPEND failed "no ${script_name}.expected beside the script\n")
else()
  file(READ "${expected_file}" expected)
  set(settled_out "${out}")
  set(settled_expected "${expected}")
  string(FIND "${expected}" "-- any order\n" unordered)
  if(NOT unordered EQUAL -1)
    settle_order("${out}" settled_out)
    settle_order("${expected}" settled_expected)
  endif()
  if(NOT settled_out STREQUAL settled_expected)
    execute_process(COMMAND diff -u "${expected_file}" "${WORK}/${script_name}.actual"
                    OUTPUT_VARIABLE difference)
    string(APPEND failed "standard output differs (- expected, + printed):\n${difference}\n")
  endif()
endif()

if(NOT rc STREQUAL want_exit)
  string(APPEND failed "exit status ${rc}, expected ${want_exit}\n")
endif()

foreach(pair IN LISTS compares)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 made)
  list(GET pair 1 want)
  if(NOT EXISTS "${WORK}/${made}")
    string(APPEND failed "${made} was not written\n")
  elseif(NOT EXISTS "${script_dir}/${want}")
    string(APPEND failed "no ${want} beside the script\n")
  else()
    file(READ "${WORK}/${made}" made_bytes HEX)
    file(READ "${script_dir}/${want}" want_bytes HEX)
    if(NOT made_bytes STREQUAL want_bytes)
      execute_process(COMMAND diff -u "${script_dir}/${want}" "${WORK}/${made}" OUTPUT_VARIABLE difference)
      string(APPEND failed "${made} differs from ${want}:\n${difference}\n")
    endif()
  endif()
endforeach()

# The bytes the script wrote against a byte range of a fixture. The range
# must lie inside the fixture: a directive that asks for bytes the fixture
# does not have is the script's mistake, and must not pass by comparing
# short reads.
foreach(slice IN LISTS slices)
  string(REPLACE "=" ";" slice "${slice}")
  list(GET slice 0 made)
  list(GET slice 1 fixture)
  list(GET slice 2 offset)
  list(GET slice 3 length)
  set(source "${FIXTURES}/${fixture}")
  if(NOT EXISTS "${WORK}/${made}")
    string(APPEND failed "${made} was not written\n")
  elseif(NOT EXISTS "${source}")
    string(APPEND failed "no fixture ${fixture}\n")
  else()
    file(SIZE "${source}" fixture_size)
    math(EXPR slice_end "${offset} + ${length}")
    file(READ "${WORK}/${made}" made_bytes HEX)
    set(want_bytes "")
    if(slice_end GREATER fixture_size)
      string(APPEND failed "slice ${made}: ${fixture} has ${fixture_size} bytes, not ${slice_end}\n")
      continue()
    elseif(length GREATER 0)
      file(READ "${source}" want_bytes OFFSET ${offset} LIMIT ${length} HEX)
    endif()
    if(NOT made_bytes STREQUAL want_bytes)
      string(LENGTH "${made_bytes}" made_digits)
      math(EXPR made_length "${made_digits} / 2")
      # The first byte that differs tells more than two walls of digits.
      math(EXPR want_digits "${length} * 2")
      set(at 0)
      while(at LESS made_digits AND at LESS want_digits)
        string(SUBSTRING "${made_bytes}" ${at} 2 a)
        string(SUBSTRING "${want_bytes}" ${at} 2 b)
        if(NOT a STREQUAL b)
          break()
        endif()
        math(EXPR at "${at} + 2")
      endwhile()
      math(EXPR at "${at} / 2")
      string(APPEND failed "${made} (${made_length} bytes) differs from ${fixture} bytes ${offset} to ${slice_end} (${length} bytes), first at byte ${at}\n")
    endif()
  endif()
endforeach()

if(failed)
  # Plain messages keep the difference as it is; FATAL_ERROR would rewrap it.
  message("${failed}standard error:\n${err}")
  message(FATAL_ERROR "script ${script_name} failed; its output is in ${WORK}")
endif()
file(REMOVE_RECURSE "${WORK}")

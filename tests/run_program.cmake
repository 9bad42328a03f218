# Runs PROGRAM (through EMULATOR when set) with ARGS against a fresh ZUN_HOME below HOME_ROOT
# and checks its exit status and that its output matches every EXPECT regex.
# Lists arrive joined with "|". With STDOUT, standard output goes to that file instead.
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" expect "${EXPECT}")

string(RANDOM LENGTH 12 suffix)
set(home "${HOME_ROOT}/${suffix}")
file(REMOVE_RECURSE "${home}")
file(MAKE_DIRECTORY "${home}")
set(ENV{ZUN_HOME} "${home}")

if(STDOUT)
  set(out "")
  execute_process(COMMAND ${emulator} "${PROGRAM}" ${args}
                  RESULT_VARIABLE rc OUTPUT_FILE "${STDOUT}" ERROR_VARIABLE err TIMEOUT 300)
else()
  execute_process(COMMAND ${emulator} "${PROGRAM}" ${args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
endif()
file(REMOVE_RECURSE "${home}")
message("${out}${err}")

if(NOT rc STREQUAL "${EXIT}")
  message(FATAL_ERROR "exit status ${rc}, expected ${EXIT}")
endif()
foreach(pattern IN LISTS expect)
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match: ${pattern}")
  endif()
endforeach()

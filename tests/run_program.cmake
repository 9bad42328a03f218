# Runs PROGRAM (through EMULATOR when set) with ARGS against a fresh ZUN_HOME below HOME_ROOT
# and checks its exit status and that its output matches every EXPECT regex.
# Lists arrive joined with "|". With STDOUT, standard output goes to that file instead. FIXTURE
# fills the owlery first: "mixed" holds online, offline, psyche and working perches;
# "no_perch_present" holds a perch named like the one the no-perch case assumes absent.
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" expect "${EXPECT}")

string(RANDOM LENGTH 12 suffix)
set(home "${HOME_ROOT}/${suffix}")
file(REMOVE_RECURSE "${home}")
file(MAKE_DIRECTORY "${home}")
set(ENV{ZUN_HOME} "${home}")

function(perch name state pid ready)
  set(dir "${home}/owlery/${name}")
  file(MAKE_DIRECTORY "${dir}")
  if(state)
    file(WRITE "${dir}/info.json"
         "{\"owl_id\":\"${name}\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\","
         "\"pid\":${pid},\"session_id\":\"s\",\"state\":\"${state}\"}")
  endif()
  if(ready)
    file(WRITE "${dir}/ready" "")
  endif()
endfunction()

if(FIXTURE STREQUAL "mixed")
  perch(online-no-record "" 0 TRUE)                 # "ready" alone: online, state unknown
  perch(online-listener listener "\"text\"" TRUE)  # no numeric pid: online
  perch(offline-listener listener 2147483000 FALSE)
  perch(offline-live live 2147483000 TRUE)          # dead pid, no parent: offline
  perch(psyche psyche "\"text\"" TRUE)
  perch(working working "\"text\"" TRUE)
  file(WRITE "${home}/owlery/.registry-not-a-perch" "")
elseif(FIXTURE STREQUAL "no_perch_present")
  perch(nonexistent-test-perch-xyz "" 0 FALSE)
elseif(FIXTURE)
  message(FATAL_ERROR "unknown fixture ${FIXTURE}")
endif()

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

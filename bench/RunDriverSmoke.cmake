# ctest's short run of relaygate_bench: every figure in its --quick form,
# fewer messages, two listeners.  Passes when the driver exits 0 and its JSON holds a
# measured row for every figure that `--list` names; timings are not judged,
# so no second column with idle CPUs held (--cpu-idle any).
#   cmake -DDRIVER=<relaygate_bench> -DRESULTS=<json file> -P RunDriverSmoke.cmake

file(REMOVE "${RESULTS}")
execute_process(
  COMMAND "${DRIVER}" --quick --rounds 1 --round-seconds 0.1 --samples 20 --messages 300 --listeners 2
          --fanouts 2 --delivery-wait 20 --cpu-idle any --json "${RESULTS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "relaygate_bench exited with ${status}")
endif()

execute_process(COMMAND "${DRIVER}" --list OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "relaygate_bench --list exited with ${status}")
endif()
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" figures "${listed}")

file(READ "${RESULTS}" json)
string(JSON rows LENGTH "${json}" figures)
foreach(figure IN LISTS figures)
  set(measured FALSE)
  if(rows GREATER 0)
    math(EXPR last "${rows} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${json}" figures ${i} figure)
      string(JSON verdict GET "${json}" figures ${i} verdict)
      if(name STREQUAL figure AND NOT verdict STREQUAL "FAILED")
        set(measured TRUE)
      endif()
    endforeach()
  endif()
  if(NOT measured)
    message(FATAL_ERROR "figure ${figure} was not reported as measured")
  endif()
endforeach()
message(STATUS "every figure was measured: ${figures}")

# Run after a test program is linked: lists its test cases and writes one CTest test per test
# suite (fixture), which runs that suite's cases in one process. Starting a sanitized program
# costs about a tenth of a second, more than most cases take; suites still spread over every
# core. Cases that must run alone belong in a suite of their own. A suite whose every case skipped
# (a privilege or a tool this machine lacks; the program exits 77) is reported as skipped: cases
# that need a privilege an ordinary account lacks belong in a suite of their own too.
#   -DPROGRAM=<path> -DOUT=<file> -DWORKDIR=<dir> -DTIMEOUT=<s> [-DLABELS=<label>]
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
                TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${errors}")
endif()
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column: "Name." or "Prefix/Name.  # TypeParam = ...".
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    string(APPEND script
      "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77")
    if(LABELS)
      string(APPEND script " LABELS ${LABELS}")
    endif()
    if(LABELS STREQUAL "slow")
      # Started first, so that the longest tests never trail the run on a small machine.
      string(APPEND script " COST 10000")
    endif()
    string(APPEND script ")\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")

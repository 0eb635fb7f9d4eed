# Run at build time on a freshly linked test program: lists its tests and
# writes the ctest file that runs them, one ctest test per test suite (one
# process for all the tests of a fixture, which pay its start once).
#
# It also writes COUNT: how many tests the program holds that run and how
# many are disabled, which the test run's check holds the tally against.
#
#   cmake -DPROGRAM=... -DOUT=... -DCOUNT=... -DSERIAL=TRUE|FALSE -DWEIGHT=N -DTIMEOUT=S -P suite_tests.cmake
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT ${TIMEOUT})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${status}):\n${errors}")
endif()

# A list of CMake splits on ";": the comments gtest prints beside
# parameterised tests may hold one.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
set(enabled 0)
set(disabled 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^.]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      math(EXPR enabled "${enabled} + 1")
    else()
      math(EXPR disabled "${disabled} + 1")
    endif()
  endif()
endforeach()

get_filename_component(program_name "${PROGRAM}" NAME)
set(text "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  # Suites with more tests start first, so that the run's tail is short.
  math(EXPR cost "${count_${suite}} * ${WEIGHT}")
  # Two programs may hold suites of one name: the program names the test.
  set(name "${program_name}:${suite}.*")
  string(APPEND text
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost})\n")
  # Suites that time real datagrams through a bottleneck take turns with
  # one another, but not with the rest: beside them another test costs no
  # more than the busy machine they pass on, and waiting for the whole run
  # to drain before each of them left a core idle for minutes on two cores.
  if(SERIAL)
    string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES RESOURCE_LOCK datagram_timing)\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
file(WRITE "${COUNT}" "tests=${enabled} disabled=${disabled}\n")

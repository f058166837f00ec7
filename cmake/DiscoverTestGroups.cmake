# Run after a GoogleTest binary is linked (cmake -P): lists its tests and writes the ctest file
# that runs them in groups, one process per group.
#
# Why groups: under the sanitizers every process of a large test binary costs a fraction of a
# second of CPU before its first test runs (loading, relocation, the sanitizers' own start-up, the
# binary's global test environment), which over two thousand tests is minutes on a small machine.
# A group is the tests of one suite, at most CORVANE_GROUP_SIZE of them, in the order the binary
# lists them; a suite with more is split into numbered groups. A suite shares its fixture's
# set-up code, so its tests already expect to run one after another.
#
# Names: "<suite>.<test>" for a group of one test, "<suite>.*" for a whole suite, "<suite>.*#<n>"
# for the n-th part of a split one, so that `ctest -R <suite>` selects what it did before. Disabled
# tests are left out, as they are of a plain run. A failing group's output names the failing test.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, GROUP_SIZE, DISCOVERY_TIMEOUT,
# TEST_TIMEOUT (seconds for one test; a group gets as many times that as it has tests),
# ALONE_SUITES (a regular expression: suites it matches run one test per process, for tests
# whose threads outlive them in ways a later test of the process can meet),
# TEST_PROPERTIES (a list, with "\;" for the separators).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                TIMEOUT ${DISCOVERY_TIMEOUT}
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Every name in the file is written between brackets of a level that no name can close.
function(bracket text out)
    set(level "=")
    while(text MATCHES "]${level}]")
        string(APPEND level "=")
    endwhile()
    set(${out} "[${level}[${text}]${level}]" PARENT_SCOPE)
endfunction()

set(script "")
set(group_tests "")
set(group_count 0)
set(suite "")
set(suite_part 0)

# Writes the group collected so far.
macro(flush_group)
    list(LENGTH group_tests count)
    if(count GREATER 0)
        if(count EQUAL 1 AND suite_part EQUAL 0 AND NOT suite_is_split)
            set(name "${suite}.${group_tests}")
            set(filter "${suite}.${group_tests}")
        else()
            if(suite_is_split)
                math(EXPR shown_part "${suite_part} + 1")
                set(name "${suite}.*#${shown_part}")
            else()
                set(name "${suite}.*")
            endif()
            list(TRANSFORM group_tests PREPEND "${suite}.")
            string(JOIN ":" filter ${group_tests})
        endif()
        bracket("${name}" quoted_name)
        bracket("--gtest_filter=${filter}" quoted_filter)
        bracket("${TEST_EXECUTABLE}" quoted_executable)
        bracket("${TEST_WORKING_DIR}" quoted_directory)
        string(APPEND script "add_test(${quoted_name} ${quoted_executable} ${quoted_filter})\n")
        # Each test of the group has the time a test of its own would have.
        math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
        string(APPEND script "set_tests_properties(${quoted_name} PROPERTIES WORKING_DIRECTORY ${quoted_directory} TIMEOUT ${timeout}")
        foreach(property IN LISTS TEST_PROPERTIES)
            if(property STREQUAL "")
                continue()
            endif()
            bracket("${property}" quoted_property)
            string(APPEND script " ${quoted_property}")
        endforeach()
        string(APPEND script ")\n")
        math(EXPR suite_part "${suite_part} + 1")
        set(group_tests "")
    endif()
endmacro()

# The listing: "Suite." lines (a parameterised suite "Prefix/Suite.", perhaps followed by
# "  # TypeParam = ..."), each followed by its tests indented by two spaces (perhaps followed by
# "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ ]+)")
        set(test "${CMAKE_MATCH_1}")
        if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "^DISABLED_")
            list(APPEND suite_tests_${suite_index} "${test}")
        endif()
    elseif(line MATCHES "^([^ ]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(LENGTH suites suite_index)
        list(APPEND suites "${suite}")
        set(suite_tests_${suite_index} "")
    endif()
endforeach()

list(LENGTH suites suite_total)
if(suite_total GREATER 0)
    math(EXPR last_suite "${suite_total} - 1")
    foreach(index RANGE ${last_suite})
        list(GET suites ${index} suite)
        set(tests ${suite_tests_${index}})
        list(LENGTH tests test_total)
        set(suite_part 0)
        set(suite_is_split FALSE)
        set(size ${GROUP_SIZE})
        if(NOT ALONE_SUITES STREQUAL "" AND suite MATCHES "${ALONE_SUITES}")
            set(size 1)
        endif()
        if(test_total GREATER size)
            set(suite_is_split TRUE)
        endif()
        set(group_tests "")
        foreach(test IN LISTS tests)
            list(APPEND group_tests "${test}")
            list(LENGTH group_tests count)
            if(count EQUAL size)
                flush_group()
            endif()
        endforeach()
        flush_group()
    endforeach()
endif()

file(WRITE "${CTEST_FILE}" "${script}")

# Test peers: real servers on 127.0.0.1 that the storage clients' tests talk to, started once per
# ctest run as ctest fixtures and stopped at its end (tests/peers/README.md).
#
# swift_peer: an all-in-one OpenStack Swift (S3 through s3api, and the native API with tempauth)
# run by tests/peers/swift/start in <build>/test-peers/swift. A GoogleTest binary whose tests use
# it says so with one line beside its corvane_add_tests:
#
#     corvane_use_swift_peer(cloud_tests)
#
# Its tests then require the fixture (ctest starts the peer before the first of them and stops it
# after the last, also under -R or -L selections) and find the peer's settings in the file named
# by CORVANE_SWIFT_PEER_ENV, read by tests/support/SwiftPeer.h.
#
# How the properties reach the tests: gtest_discover_tests only learns the test names at build
# time and gives each discovered test the PROPERTIES of its call. corvane_add_tests passes the
# target property CORVANE_TEST_PROPERTIES there as a generator expression, so properties set on
# the target after corvane_add_tests, in any order, still reach every discovered test. Each call
# of the discovery can carry one FIXTURES_REQUIRED and one ENVIRONMENT value only (lists do not
# survive its argument passing): a binary needing a second peer needs a combined fixture.

set(CORVANE_SWIFT_PEER_DIR ${CMAKE_BINARY_DIR}/test-peers/swift)
set(CORVANE_SWIFT_PEER_ENV ${CORVANE_SWIFT_PEER_DIR}/peer.env)
set(CORVANE_SWIFT_PEER_SCRIPTS ${CMAKE_SOURCE_DIR}/tests/peers/swift)

# The header-only helpers the tests share (tests/support). Another part of the build may make this
# target too (tests/CMakeLists.txt); the call at the end of the configuration adds the folder to
# whichever exists then, or makes the target itself.
function(corvane_complete_test_support)
    if(NOT TARGET corvane_test_support)
        add_library(corvane_test_support INTERFACE)
    endif()
    target_include_directories(corvane_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvane_complete_test_support)

# corvane_use_swift_peer(<GoogleTest binary target>): every test of the binary requires the
# swift_peer fixture and gets CORVANE_SWIFT_PEER_ENV. Does nothing when the target does not exist
# (tests not built).
function(corvane_use_swift_peer target)
    if(NOT CORVANE_BUILD_TESTS OR NOT TARGET ${target})
        return()
    endif()
    target_link_libraries(${target} PRIVATE corvane_test_support)
    set_property(TARGET ${target} APPEND PROPERTY CORVANE_TEST_PROPERTIES
                 FIXTURES_REQUIRED swift_peer ENVIRONMENT CORVANE_SWIFT_PEER_ENV=${CORVANE_SWIFT_PEER_ENV})
endfunction()

if(CORVANE_BUILD_TESTS)
    # The start waits for the whole peer; a slow machine gets several times its usual few seconds.
    add_test(NAME swift_peer.start COMMAND ${CORVANE_SWIFT_PEER_SCRIPTS}/start ${CORVANE_SWIFT_PEER_DIR})
    set_tests_properties(swift_peer.start PROPERTIES FIXTURES_SETUP swift_peer TIMEOUT 600 LABELS peer)
    add_test(NAME swift_peer.stop COMMAND ${CORVANE_SWIFT_PEER_SCRIPTS}/stop ${CORVANE_SWIFT_PEER_DIR})
    set_tests_properties(swift_peer.stop PROPERTIES FIXTURES_CLEANUP swift_peer TIMEOUT 60 LABELS peer)

    # What later tests rely on: S3 signature version 2 with Date, Content-MD5, multipart, the
    # native API with tokens, TLS through the test authority.
    add_test(NAME swift_peer.selftest COMMAND ${CORVANE_SWIFT_PEER_SCRIPTS}/selftest.py)
    set_tests_properties(swift_peer.selftest PROPERTIES FIXTURES_REQUIRED swift_peer TIMEOUT 120 LABELS peer
                         ENVIRONMENT CORVANE_SWIFT_PEER_ENV=${CORVANE_SWIFT_PEER_ENV})

    # The C++ side: SwiftPeer.h reads the settings, and corvane_use_swift_peer reaches the
    # discovered tests of a GoogleTest binary.
    corvane_add_tests(corvane_test_support ${CMAKE_SOURCE_DIR}/tests/support/tests/SwiftPeerTest.cpp)
    corvane_use_swift_peer(corvane_test_support_tests)
endif()

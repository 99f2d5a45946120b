# Helpers that keep each area's CMakeLists short: sources are found by folder,
# tests by the *_test.cpp suffix and benchmarks by *_bench.cpp.

# Every test and benchmark runs through Wine; the wrapper carries the build's
# prefix, display and DLL search path.
if(NOT QV_WINE)
  message(FATAL_ERROR "QV_WINE (the Wine loader) is not set: configure through tools/setup.sh")
endif()
# ON for the 32-bit build run under qemu-user (tools/i686-emulated.sh).
option(QV_WINE_EMULATED "32-bit programs run under qemu-user in a 64-bit Wine prefix" OFF)
if(QV_WINE_EMULATED)
  # Wine maps a whole image, debug sections too, and under qemu-user the
  # 32-bit address space runs out for the larger test programs once their
  # debug information is mapped: such a tree links without it.
  add_link_options(-Wl,--strip-debug)
endif()
configure_file(${CMAKE_SOURCE_DIR}/tools/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(NOT QV_WINESERVER)
  get_filename_component(wine_dir ${QV_WINE} DIRECTORY)
  set(QV_WINESERVER ${wine_dir}/wineserver)
endif()
configure_file(${CMAKE_SOURCE_DIR}/tools/netns-run.in ${CMAKE_BINARY_DIR}/netns-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
set(QV_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)

# qv_glob_sources(<out> <dir>...): the production sources of the folders, not
# recursing, without tests and benchmarks.
function(qv_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.rc)
    list(FILTER found EXCLUDE REGEX "_(test|bench)\\.cpp$")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qv_add_test_suite(<name> DIRS <dir>... [LIBS <lib>...] [LABELS <label>]
#                   [PEERS <peer>...] [LOCK <resource>])
# One test program per area; each GoogleTest case becomes a ctest test.
# Files named *_netns_test.cpp go into a second program, <name>_netns, that
# runs inside its own network namespace (tools/netns-run): broadcasts there
# reach nothing outside. PEERS names loopback peers (qv_add_peer) the tests
# talk to. LOCK keeps the suite's tests from running beside others that
# take the same resource lock.
function(qv_add_test_suite name)
  cmake_parse_arguments(ARG "" "LOCK" "DIRS;LIBS;LABELS;SOURCES;PEERS" ${ARGN})
  set(sources ${ARG_SOURCES})
  set(netns_sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(file IN LISTS found)
      if(file MATCHES "_netns_test\\.cpp$")
        list(APPEND netns_sources ${file})
      else()
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()
  set(fixtures)
  foreach(peer IN LISTS ARG_PEERS)
    list(APPEND fixtures peer_${peer})
  endforeach()
  # gtest_discover_tests passes no list inside a property value, so with
  # several peers their start and stop tests also set up one fixture named
  # for the suite, which the suite requires. Such peers are declared in the
  # suite's own directory.
  list(LENGTH fixtures fixture_count)
  if(fixture_count GREATER 1)
    foreach(peer IN LISTS ARG_PEERS)
      set_property(TEST peer_${peer}_start APPEND PROPERTY FIXTURES_SETUP peers_${name})
      set_property(TEST peer_${peer}_stop APPEND PROPERTY FIXTURES_CLEANUP peers_${name})
    endforeach()
    set(fixtures peers_${name})
  endif()
  if(sources)
    _qv_test_program(${name} "${sources}" "${ARG_LIBS}" "${ARG_LABELS}" "${fixtures}" ""
                     "${ARG_LOCK}")
  endif()
  if(netns_sources)
    # The loopback peers on this machine are out of the namespace's reach:
    # tools/netns-run starts the suite's own copies inside it.
    _qv_test_program(${name}_netns "${netns_sources}" "${ARG_LIBS}" "${ARG_LABELS}"
                     "" ${CMAKE_BINARY_DIR}/netns-run netns "${ARG_PEERS}")
  endif()
endfunction()

# A property value that is a list does not survive gtest_discover_tests, so
# each test gets one label and at most one resource lock.
function(_qv_test_program name sources libs labels fixtures emulator lock)
  set(netns_peers "${ARGN}")
  # Every test program waits at exit for its threads still starting
  # (testing/thread_start_guard.cpp): under Wine ending the process meanwhile
  # crashes it.
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/testing/thread_start_guard.cpp)
  # The test session holds Wine's desktop with this program
  # (tools/wine-session.sh): built with every test program, so that a tree
  # built for one area has it. Without it the first case to load Common.dll
  # starts the desktop, whose process keeps that case's output open for as
  # long as other cases use windows.
  add_dependencies(${name} qv_desktop_holder)
  target_link_libraries(${name} PRIVATE qv_test_support ${libs} qv::gmock qv::gtest_main qv::gtest)
  # SCOPED_TRACE and GTEST_SKIP that start no thread (testing/gtest_without_threads.h).
  target_compile_options(${name} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/testing/gtest_without_threads.h>")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_TEST_DIR})
  set(timeout 300)
  if(QV_WINE_EMULATED)
    # Under qemu-user a case that starts a thread nobody listed hangs rather
    # than fails: it should cost three minutes, not five. Not one: on two
    # busy cores a case that takes 17 s here took over a minute.
    set(timeout 180)
  endif()
  set(props TIMEOUT ${timeout} LABELS "${labels}")
  if(QV_WINE_EMULATED)
    # What qemu-user emulates differently ends a case with this code
    # (QV_QEMU_USER_SHORTFALL, testing/test_env.h).
    list(APPEND props SKIP_RETURN_CODE 77)
  endif()
  if(fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${emulator})
  endif()
  if(lock)
    # netns: one namespace wineserver at a time (tools/netns-run).
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  if(netns_peers)
    string(REPLACE ";" " " netns_peers "${netns_peers}")
    list(APPEND props ENVIRONMENT "QV_NETNS_PEERS=${netns_peers}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
  _qv_label_single_thread_cases(${name} "${labels}" "${sources}")
endfunction()

# The cases that keep to one thread carry the label single_thread: the 32-bit
# build runs only those where it runs under qemu-user, which cannot run a
# process with a second thread (tools/i686-emulated.sh). Every program takes
# part; a case that starts threads says so where it is defined
# (QV_STARTS_THREADS, testing/starts_threads.h), and the label is set at test
# time, once the cases are discovered, from those declarations in the
# program's sources. A case that starts a thread it did not declare fails
# wherever it runs (testing/thread_start_guard.cpp).
function(_qv_label_single_thread_cases name labels sources)
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_single_thread.cmake)
  file(WRITE ${file}
    "set(sources [==[${sources}]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/testing/single_thread_labels.cmake]==])\n"
    "qv_label_single_thread_cases(\"\${${name}_TESTS}\" \"\${sources}\" [==[${labels}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qv_plain_test_under_qemu(<test> SINGLE_THREAD | STARTS_THREADS <reason> |
#                          NOT_UNDER_QEMU <reason>): a test added with add_test
# takes part in the 32-bit run under qemu-user or says where it is defined
# why not, as the cases of a test program do (testing/starts_threads.h):
# SINGLE_THREAD runs it there too (a check with host tools, or programs that
# keep to one thread); STARTS_THREADS leaves it out because a program it runs
# starts threads; NOT_UNDER_QEMU because qemu-user cannot run it for another
# reason. The run's coverage line counts each by its label, and fails on a
# test that says nothing (tools/i686-emulated.sh).
function(qv_plain_test_under_qemu test kind)
  if(kind STREQUAL "SINGLE_THREAD")
    set_property(TEST ${test} APPEND PROPERTY LABELS single_thread)
    return()
  endif()
  if(NOT kind MATCHES "^(STARTS_THREADS|NOT_UNDER_QEMU)$" OR ARGC LESS 3)
    message(FATAL_ERROR "qv_plain_test_under_qemu(${test}): SINGLE_THREAD, or STARTS_THREADS or "
                        "NOT_UNDER_QEMU with the reason")
  endif()
  string(TOLOWER "${kind}" label)
  set_property(TEST ${test} APPEND PROPERTY LABELS ${label})
endfunction()

# qv_case_property(<program> <property> <value> <regex>): the program's cases
# whose names match get the test property, set once the cases are discovered,
# at test time. A RESOURCE_LOCK this way holds only the cases that share what
# it guards (the display's one mouse pointer, the run's Wine server), in place
# of a LOCK of the whole program; a TIMEOUT gives only them a longer limit.
function(qv_case_property name property value regex)
  # The regex is part of the file's name: two calls that give one program
  # the same property and value for other cases must not write one file.
  string(MD5 cases "${regex}")
  string(SUBSTRING "${cases}" 0 12 cases)
  string(MAKE_C_IDENTIFIER "${name}_${property}_${value}_${cases}" tag)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${tag}.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  if(t MATCHES [==[${regex}]==])\n"
    "    set_tests_properties(\${t} PROPERTIES ${property} [==[${value}]==])\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qv_add_peer(<name> COMMAND <command>...): a loopback server that tests talk
# to, started before and stopped after the tests that name it in PEERS. The
# command gets the port file to write as its last argument.
function(qv_add_peer name)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  # The command, one argument a line, for tools/netns-run, which starts a
  # namespace's own copy of the peer.
  string(REPLACE ";" "\n" command_lines "${ARG_COMMAND}")
  file(WRITE ${CMAKE_BINARY_DIR}/peer-commands/${name} "${command_lines}\n")
  add_test(NAME peer_${name}_start
    COMMAND ${CMAKE_SOURCE_DIR}/tools/peer-start ${CMAKE_BINARY_DIR}/peers ${name} ${ARG_COMMAND})
  add_test(NAME peer_${name}_stop
    COMMAND ${CMAKE_SOURCE_DIR}/tools/peer-stop ${CMAKE_BINARY_DIR}/peers ${name})
  set_tests_properties(peer_${name}_start PROPERTIES FIXTURES_SETUP peer_${name} LABELS peer)
  set_tests_properties(peer_${name}_stop PROPERTIES FIXTURES_CLEANUP peer_${name} LABELS peer)
endfunction()

# qv_add_benchmarks(<name> DIRS <dir>... [LIBS <lib>...]): built by the
# `bench` target only, never run by ctest.
function(qv_add_benchmarks name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_TEST_DIR})
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_custom_target(run_${name} COMMAND ${QV_WINE_RUN} $<TARGET_FILE:${name}> DEPENDS ${name} USES_TERMINAL)
  add_dependencies(bench run_${name})
endfunction()

# Included by each test program's test file at test time (see
# _qv_label_single_thread_cases in cmake/QvTargets.cmake).
#
# qv_label_single_thread_cases(<tests> <sources> <labels>): every test of the
# program gets <labels> and single_thread, but the cases that a
# QV_STARTS_THREADS or QV_NOT_UNDER_QEMU line of its sources names
# (testing/starts_threads.h): those get <labels> and starts_threads or
# not_under_qemu, which the emulated run counts as left out for that reason.

# "Python/Suite.Case/3" and "Suite/3.Case" (parameterised and typed suites)
# are matched as "Suite.Case/3" and "Suite.Case", as the test program does.
function(_qv_plain_case_name out name)
  string(REGEX REPLACE "^([A-Za-z0-9_]+/)?([A-Za-z_][A-Za-z0-9_]*)(/[0-9]+)?\\." "\\2." plain "${name}")
  set(${out} "${plain}" PARENT_SCOPE)
endfunction()

function(qv_label_single_thread_cases tests sources labels)
  set(patterns)
  set(kinds)
  foreach(source IN LISTS sources)
    # The whole text, so that a declaration whose name stands on the line
    # after the macro's parenthesis is read too.
    file(READ "${source}" content)
    string(REGEX MATCHALL "QV_(STARTS_THREADS|NOT_UNDER_QEMU)\\([ \t\r\n]*\"[^\"]+\"" lines "${content}")
    foreach(line IN LISTS lines)
      if(line MATCHES "QV_(STARTS_THREADS|NOT_UNDER_QEMU)\\([ \t\r\n]*\"([^\"]+)\"")
        string(TOLOWER "${CMAKE_MATCH_1}" kind)
        # A glob: "*" is any run of characters, "." and the rest themselves.
        string(REGEX REPLACE "([][.+?^$(){}|\\\\])" "\\\\\\1" pattern "${CMAKE_MATCH_2}")
        string(REPLACE "*" ".*" pattern "${pattern}")
        list(APPEND patterns "^${pattern}$")
        list(APPEND kinds "${kind}")
      endif()
    endforeach()
  endforeach()
  foreach(t IN LISTS tests)
    _qv_plain_case_name(plain "${t}")
    set(label single_thread)
    set(index 0)
    foreach(pattern IN LISTS patterns)
      if(plain MATCHES "${pattern}")
        list(GET kinds ${index} label)
        break()
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    set_tests_properties("${t}" PROPERTIES LABELS "${labels};${label}")
  endforeach()
endfunction()

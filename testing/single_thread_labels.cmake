# Included by each test program's test file at test time (see
# _qv_label_single_thread_cases in cmake/QvTargets.cmake).
#
# qv_label_single_thread_cases(<tests> <sources> <labels>): every test of the
# program gets <labels> and single_thread, but the cases that a
# QV_STARTS_THREADS line of its sources names (testing/starts_threads.h).

# "Python/Suite.Case/3" and "Suite/3.Case" (parameterised and typed suites)
# are matched as "Suite.Case/3" and "Suite.Case", as the test program does.
function(_qv_plain_case_name out name)
  string(REGEX REPLACE "^([A-Za-z0-9_]+/)?([A-Za-z_][A-Za-z0-9_]*)(/[0-9]+)?\\." "\\2." plain "${name}")
  set(${out} "${plain}" PARENT_SCOPE)
endfunction()

function(qv_label_single_thread_cases tests sources labels)
  set(patterns)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "QV_(STARTS_THREADS|NOT_UNDER_QEMU)\\(\"")
    foreach(line IN LISTS lines)
      if(line MATCHES "QV_(STARTS_THREADS|NOT_UNDER_QEMU)\\(\"([^\"]+)\"")
        # A glob: "*" is any run of characters, "." and the rest themselves.
        string(REGEX REPLACE "([][.+?^$(){}|\\\\])" "\\\\\\1" pattern "${CMAKE_MATCH_2}")
        string(REPLACE "*" ".*" pattern "${pattern}")
        list(APPEND patterns "^${pattern}$")
      endif()
    endforeach()
  endforeach()
  foreach(t IN LISTS tests)
    _qv_plain_case_name(plain "${t}")
    set(starts_threads OFF)
    foreach(pattern IN LISTS patterns)
      if(plain MATCHES "${pattern}")
        set(starts_threads ON)
        break()
      endif()
    endforeach()
    if(NOT starts_threads)
      set_tests_properties("${t}" PROPERTIES LABELS "${labels};single_thread")
    endif()
  endforeach()
endfunction()

# The test programs whose cases the 32-bit build runs under qemu-user, where a
# process with a second thread crashes or hangs (tools/i686-emulated.sh).
#
#   set(QV_SINGLE_THREAD_<program> "<regex>")
#
# lists a program; its cases whose names match the regex need threads (their
# own, or those Wine starts for the calls they make) and are left out. An
# empty regex: every case keeps to one thread. A program not listed here does
# not run under emulation at all.
set(QV_SINGLE_THREAD_skins_tests "")
set(QV_SINGLE_THREAD_cef_runtime_tests "")
set(QV_SINGLE_THREAD_classroom_tests "")
set(QV_SINGLE_THREAD_classroom_tests_netns "")
set(QV_SINGLE_THREAD_client_tests "")
set(QV_SINGLE_THREAD_common_foundation_tests "")
set(QV_SINGLE_THREAD_common_system_tests "")
set(QV_SINGLE_THREAD_crashreport_tests "")
set(QV_SINGLE_THREAD_guardian_tests "")
set(QV_SINGLE_THREAD_guardian_tests_netns "")
set(QV_SINGLE_THREAD_harness_tests "")
set(QV_SINGLE_THREAD_harness_tests_netns "")
set(QV_SINGLE_THREAD_paneloom_tests "")
set(QV_SINGLE_THREAD_teacher_tests "")
set(QV_SINGLE_THREAD_updater_standin_tests "")
set(QV_SINGLE_THREAD_updater_tests "")
set(QV_SINGLE_THREAD_webapi_tests "")
set(QV_SINGLE_THREAD_webkit_tests "")

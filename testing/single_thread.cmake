# The test programs whose cases the 32-bit build runs under qemu-user, where a
# process with a second thread crashes or hangs (tools/i686-emulated.sh).
#
#   string(CONCAT QV_SINGLE_THREAD_<program> "<regex>")
#
# lists a program; its cases whose names match the regex are left out: they
# start threads (their own, or Wine's for the calls they make: WinINet, the
# crash pipe's dump writer, the HTTP servers, the UDP services, the browser
# runtime's task threads, gtest's own: the first failure or skip that gtest
# records starts a watcher thread, so a case that skips for something Wine
# lacks ends badly there too). An empty regex: every case keeps to one
# thread. A case that meets what qemu-user emulates differently from a CPU
# (an access violation reported as C000001D, a divide as C0000090,
# IsBadReadPtr on a bad pointer, MiniDumpWriteDump, rewritten import slots)
# stays labelled and says so with QV_QEMU_USER_SHORTFALL (testing/test_env.h),
# which skips it only under qemu-user. A program not listed does not run under emulation; all of
# them run on the 32-bit build wherever the kernel runs 32-bit code.
#
# A second thread sometimes gets through under qemu, so a case passing there
# once proves nothing: cases whose names say they race, contend or call from
# another thread are left out in every program, and so are whole suites of
# which any case was seen to start a thread (servers, downloads, the browser,
# windows that work in the background).
string(CONCAT QV_SINGLE_THREAD_NAMES_THAT_NEED_THREADS
    "Thread|Contention|Contended|Racing|Concurrent|Parallel|AtOnce|Reader|Writer|"
    "^(CefRuntimeTest|QVPortCheckManagerTest|QVGuardianWatchTest|QVOnlineInstallWndTest|"
    "UIWebkitTest|QVCrashletWndTest|QVLogSenderTest|QVHttpLocalServerTest|HttpServerTest|"
    "CrashGenerationServerTest|UdpServerTest|UdpClientTest|ZNInternetDownloadTest|"
    "ZNHttpPostTest|QVUpdateWndTest|BindingHandlerTest|ClientHandlerTest|"
    "QVCrashHandlerTest|QVTeacherProtectProgramTest|CrashletProgramTest|QVNetworkManagerTest|QVHttpRequestManagerTest|QVDownloadManagerTest|"
    "ZNTaskListTest|ProcessShellTest|ProcessEventSinkTest|TcpMonitorTest|ZNQuickLaunchTest|"
    "ZNHardwareDetectVideoTest)\\.|"
    "^CefScriptTest\\.ErrorsAndEndlessLoops|^QVMessageboxTest\\.ButtonsEndTheBoxWithTheirResult")
string(CONCAT QV_SINGLE_THREAD_cef_runtime_tests
  "^(CefRuntimeTest\\.TasksRunInOrderOnTheirThreads|"
  "CefRuntimeTest\\.ShutdownRefusesWhileABrowserLives)( |$)")
string(CONCAT QV_SINGLE_THREAD_classroom_tests
  "^(QVPortCheckManagerTest\\.WaitingConnectionsOfTheSystemAreNotListed|"
  "QVHttpLocalServerTest\\.UploadsStoreTheExactBytesUnderANewGuidInExamResult|"
  "QVHttpLocalServerTest\\.RepliesAreByteExact|"
  "QVHttpLocalServerTest\\.ResultsAreQueuedStoredAndCounted|"
  "QVHttpLocalServerTest\\.QuestionListIsFetchedOnceAndCached|"
  "QVHttpLocalServerTest\\.BadUploadsFailClearlyAndWriteNothing|"
  "QVHttpLocalServerTest\\.ResultsAreForwardedOnceTheirFilesAreUploaded|"
  "QVHttpLocalServerTest\\.UploadsThatCannotSucceedAreSetAside|"
  "QVHttpLocalServerTest\\.RestartQueuesTheStoredResultsAndTheirFilesAgain|"
  "QVHttpLocalServerTest\\.SixtyStudentsAtOnceAreAllForwardedExactlyOnce|"
  "QVHttpLocalServerTest\\.StopJoinsEverythingAndStartServesAgain|"
  "HttpServerTest\\.ServesRegisteredRoutesUntilAnotherThreadEndsTheLoop|"
  "QVPortCheckManagerTest\\.HeldPortsAreShownInABoxOwnedByTheMainWindow|"
  "QVHttpLocalServerTest\\.UdpConnectAnswersTheManagersState)( |$)")
string(CONCAT QV_SINGLE_THREAD_classroom_tests_netns
  "^(UdpServerTest\\.AnnouncesToClientsAndHearsItselfOnTheTeachersPort|"
  "UdpServerTest\\.ConnectCompletesOnTheResendAndRepeatsAreAcknowledgedButReportedOnce|"
  "UdpServerTest\\.DatagramsOfUnknownSessionsAreDroppedUnanswered|"
  "UdpServerTest\\.SilentSessionIsDroppedOnce|"
  "QVUdpServerManagerTest\\.InnerEditionAnnouncesConfiguredPortsAndNoticesOtherTeachers)( |$)")
string(CONCAT QV_SINGLE_THREAD_client_tests
  "^(QVHttpClientHttpsTest\\.EmptyCaPathMeansTheSystemStore)( |$)")
string(CONCAT QV_SINGLE_THREAD_common_foundation_tests
  "^(ZNThreadTest\\.DestroyingObjectsWhoseThreadsStillRunLeaksNoRecord|"
  "ZNThreadTest\\.DestroyingObjectsWhoseThreadsStillRunLeaksNoHandle|"
  "ZNStringConvertTest\\.StatefulCodePageTakesNoDefaultCharacter|"
  "ZNSingletonTest\\.RacingFirstCallsBuildOneInstance|"
  "ZNRWLockTest\\.ReadersShare|"
  "ZNRegRegeditTest\\.RegeditImportsWhatTheLibraryWrites|"
  "ZNRegFileTest\\.SavesAndRestoresAKey|"
  "ZNRecursiveMutexTest\\.ContendedCounterLosesNoIncrement|"
  "ZNRecursiveMutexTest\\.AbandonedMutexGivesFalseOnceAndStaysUsable|"
  "ZNMutexTest\\.ScopedLockNullAndDetach|"
  "ZNMutexTest\\.ContendedCounterLosesNoIncrement|"
  "ZNMD5FileTest\\.ReadErrorMidFileFailsInsteadOfDigestingPart|"
  "ZNInternetDownloadTest\\.BufferFailures|"
  "ZNInternetDownloadTest\\.BufferCancelAndTimeout|"
  "ZNInternetDownloadTest\\.PostForms|"
  "ZNInternetDownloadTest\\.ToFile|"
  "ZNInternetDownloadTest\\.ToFileCancelledFromAnotherThread|"
  "ZNInternetDownloadTest\\.ToFolderTakesOnlyPlainNames|"
  "ZNFileSystemUtilsTest\\.SparseAttribute|"
  "ZNFileSystemUtilsTest\\.SparseRegions|"
  "ZNFilePathUtilsTest\\.RemoveAllNeverFollowsFolderLinks|"
  "ZNFileMappingExTest\\.CloseRestoresAttributesAndKeepsTheView|"
  "Python/ZNStringConvertCodePageTest\\.RoundTripsAgainstPythonCodecs/cp54936_6)( |$)")
string(CONCAT QV_SINGLE_THREAD_common_system_tests
  "^(ZNToolHelpTest\\.ProcessWalkFindsThisProcess|"
  "ZNToolHelpTest\\.ModuleWalkOfThisProcess|"
  "ZNToolHelpTest\\.NoSnapshotOrNoEntryWalksNothing|"
  "ZNTcpUdpDetectOwnerTest\\.SystemRowsNameTheSystemProcess|"
  "ZNHardwareDetectTest\\.ProcessorOfThisMachine|"
  # Crashes, minidumps, a debugger loop, COM and windows in other processes.
  "ZNMemDumperTest\\..*|ZNExplorerUtilsTest\\..*|ZNTaskbarUtilsTest\\..*|"
  "ZNCalTimeTest\\.EachLevelWritesWhereItShould|ZNFontChangeTest\\.(Installing|CheckReads).*|"
  # The diagnostic provider through COM.
  "ZNDirectXDetectTest\\.DiagnosticProvider)( |$)")
set(QV_SINGLE_THREAD_crashreport_tests "")
string(CONCAT QV_SINGLE_THREAD_guardian_tests
  "^(QVHttpLocalServerTest\\.UploadsStoreTheExactBytesUnderANewGuidInExamResult|"
  "QVHttpLocalServerTest\\.RepliesAreByteExact|"
  "QVHttpLocalServerTest\\.ResultsAreQueuedStoredAndCounted|"
  "QVHttpLocalServerTest\\.QuestionListIsFetchedOnceAndCached|"
  "QVHttpLocalServerTest\\.BadUploadsFailClearlyAndWriteNothing|"
  "QVHttpLocalServerTest\\.ResultsAreForwardedOnceTheirFilesAreUploaded|"
  "QVHttpLocalServerTest\\.UploadsThatCannotSucceedAreSetAside|"
  "QVHttpLocalServerTest\\.RestartQueuesTheStoredResultsAndTheirFilesAgain|"
  "QVHttpLocalServerTest\\.SixtyStudentsAtOnceAreAllForwardedExactlyOnce|"
  "QVHttpLocalServerTest\\.StopJoinsEverythingAndStartServesAgain|"
  "QVTeacherProtectProgramTest\\.RunsOnceReportsCrashesAndKeepsTheShortcut|"
  "QVHttpLocalServerTest\\.UdpConnectAnswersTheManagersState|"
  "QVHttpLocalServerRunClientTest\\.StartsTheTeacherClientForEachNumericId|"
  "CrashGenerationServerTest\\.CrashedClientGetsItsOwnDumpWithTheException|"
  "CrashGenerationServerTest\\.EachRequestWritesAFileOfItsOwn|"
  "CrashGenerationServerTest\\.ForeignThreadInARequestIsIgnored|"
  "CrashGenerationServerTest\\.MalformedRequestsGetNoDump|"
  "CrashGenerationServerTest\\.TheNameIsServedOnce|"
  "CrashGenerationServerTest\\.StopEndsASilentClient)( |$)")
string(CONCAT QV_SINGLE_THREAD_guardian_tests_netns
  "^(UdpClientTest\\.FindsTheTeacherAndKeepsItsSessionWithHeartbeats|"
  "UdpClientTest\\.LostServerEndsTheSessionAndTheClientFindsTheNextOne|"
  "UdpClientTest\\.UnansweredConnectReportsBindError|"
  "QVUdpClientManagerNetnsTest\\.FindsTheTeacherAndTakesItsAnnouncedPorts|"
  "QVUdpClientManagerNetnsTest\\.ANewClientTypeListensOnItsOwnPort|"
  "QVHttpLocalServerNetnsTest\\.RoutesAnswerOnlyThisMachine)( |$)")
string(CONCAT QV_SINGLE_THREAD_harness_tests
  "^(TimedWaitsTest\\.SleepsAndConditionTimeoutsLastTheirTime)( |$)")
set(QV_SINGLE_THREAD_harness_tests_netns "")
set(QV_SINGLE_THREAD_paneloom_tests "")
set(QV_SINGLE_THREAD_skins_tests "")
# teacher_tests is not listed: its windows' cases time out now and then
# under emulation (a different one each run), so some start threads.
string(CONCAT QV_SINGLE_THREAD_updater_standin_tests
  "^(QVUpdateStandinWebapiTest\\.InstallsTheListedFilesAndReportsTheVersion)( |$)")
string(CONCAT QV_SINGLE_THREAD_updater_tests
  "^(QVUpdateWndTest\\.InstallsChangedFilesAndRestartsTheTeacherClient|"
  "QVUpdateWndTest\\.NothingChangedStillRecordsAndRestarts|"
  "QVUpdateWndTest\\.FailedStatisticsStillInstall|"
  "QVUpdateHttpRequestManagerPeerTest\\.StatisticsArePostedToTheConfiguredAddress)( |$)")
string(CONCAT QV_SINGLE_THREAD_webapi_tests
  "^(QVHttpRequestManagerTest\\.LogReportPostsItsQueryAsTheBody)( |$)")
# webkit_tests is not listed: the browser runtime runs its tasks on threads.

#ifndef SRC_TEACHER_QV_TEACHER_CLASSROOM_H_
#define SRC_TEACHER_QV_TEACHER_CLASSROOM_H_

#include <windows.h>

namespace ZnLib {

// The shell's calls into the classroom side that runs beside the web API:
// the agent program, the port check and the guardian watch. Kept in one
// place so that the window and the program entry name each step once.

void CheckAgentDeploymentAndStart();
void StopAgentProgram();
// Stores the kind and the window in the port check's record and starts the
// check unless it ran.
void StartPortCheck(int platform_kind, HWND window);
void ReleasePortCheck();
// The guardian watch of the program entry: started once, stopped at exit.
void StartGuardianWatch();
void StopGuardianWatch();

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_TEACHER_CLASSROOM_H_

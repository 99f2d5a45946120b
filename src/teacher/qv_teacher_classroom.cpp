/*
 * Thin wrappers that pass each call on to a shared classroom object and keep no state of their
 * own.
 */
#include "src/teacher/qv_teacher_classroom.h"

#include "src/classroom/qv_agent_control.h"
#include "src/classroom/qv_guardian_watch.h"
#include "src/classroom/qv_port_check_manager.h"

namespace ZnLib {

// The deployment check comes first, and the start follows whatever it finds, as no result is
// looked at here.
void CheckAgentDeploymentAndStart() {
  AgentControlInstance().CheckAgentDeployment();
  AgentControlInstance().StartAgent();
}

void StopAgentProgram() { AgentControlInstance().StopAgent(); }

void StartPortCheck(int platform_kind, HWND window) {
  QVPortCheckManager::Instance().Start(platform_kind, window);
}

void ReleasePortCheck() { QVPortCheckManager::Instance().Release(); }

void StartGuardianWatch() { QVGuardianWatch::Instance().Start(); }

void StopGuardianWatch() { QVGuardianWatch::Instance().Stop(); }

}  // namespace ZnLib

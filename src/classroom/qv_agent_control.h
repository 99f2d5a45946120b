#ifndef SRC_CLASSROOM_QV_AGENT_CONTROL_H_
#define SRC_CLASSROOM_QV_AGENT_CONTROL_H_

#include <string>

namespace ZnLib {

// Control of the agent program (QVAgent.exe in the install's agent folder):
// its per-user working configuration, its start and its stop.
//
// The working configuration lives in the per-user agent-conf folder. It is
// built from the shipped template folder on first use (and again after an
// update from an agent layout older than 1.3.4.624): the template's server
// paths are replaced by local ones and the three listen ports of the AGENT
// section of config.cfg are written between marker comments. A folder that
// holds anything is kept; only its ports are rewritten when AGENT/NeedUpdate
// asks for it, and a failed rewrite leaves NeedUpdate set for the next login.
//
// Every failure is silent: no message and no log line. The agent is never
// waited for; it is trusted to end itself on the stop command.
//
// No data of its own; called on the UI thread only.
class QVAgentControl {
 public:
  QVAgentControl() = default;
  QVAgentControl(const QVAgentControl&) = delete;
  QVAgentControl& operator=(const QVAgentControl&) = delete;

  // Always true.
  bool CheckAgentDeployment();
  // Ends running copies, then starts the agent with the working
  // configuration, hidden.
  void StartAgent();
  // Runs the agent's quit command for the working configuration.
  void StopAgent();
  // Terminates every process named QVAgent.exe (any case) and waits for
  // each; false when one can't be opened (the rest are then left running).
  bool KillAgentProcesses();
  // Copies the template to the target with the template's server paths
  // replaced by the local download folder and logs.
  bool LocalizeAgentConfigPaths(const std::wstring& templatePath, const std::wstring& targetPath);
  // Rewrites the listen lines between the port markers of the file.
  bool SetAgentListenPorts(const std::wstring& confPath);

  // Takes the agent program and its template folder ("conf") from `folder`
  // instead of the install's agent folder; empty goes back.
  static void SetAgentDirForTesting(const std::wstring& folder);
};

// The one the main window calls.
QVAgentControl& AgentControlInstance();

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_AGENT_CONTROL_H_

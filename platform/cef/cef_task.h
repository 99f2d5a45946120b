#ifndef PLATFORM_CEF_CEF_TASK_H_
#define PLATFORM_CEF_CEF_TASK_H_

#include <functional>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"

// Work handed to one of the runtime's threads. The runtime holds a reference
// until Execute has run; a task still queued when the runtime shuts down is
// released without running.
class CefTask : public virtual CefBase {
 public:
  virtual void Execute() = 0;
};

// Queues `task` on the thread. False when the runtime isn't running (nothing
// is queued then).
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
// True on the runtime's thread of that id.
bool CefCurrentlyOn(CefThreadId thread);

// A task running a function object; a small convenience of this runtime.
CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure);

#endif  // PLATFORM_CEF_CEF_TASK_H_

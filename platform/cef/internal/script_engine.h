#ifndef PLATFORM_CEF_INTERNAL_SCRIPT_ENGINE_H_
#define PLATFORM_CEF_INTERNAL_SCRIPT_ENGINE_H_

#include <windows.h>

#include <duktape.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/cef_v8.h"

namespace cef_internal {

class V8ContextImpl;

// The render side's script engine: one heap on the render thread, one global
// environment per frame document (so a frame's window can be reached from
// its parent, as in a browser), and the bridge between the engine's values
// and CefV8Value. Everything here runs on the render thread; the CefV8Value
// entry points hop there when called elsewhere.
class ScriptEngine {
 public:
  // The largest cap the heap takes, in MiB: past it a 32-bit process would
  // have too little address space left for everything else.
  static constexpr int kMaxHeapCapMb = 1024;
  // What an evaluation past its time may take beyond the cap until the
  // engine's time check ends it (a quarter million instructions at most).
  static constexpr size_t kOverdraftBytes = 32 * 1024 * 1024;
  // What an evaluation that starts past the cap (an earlier one's
  // overdraft kept) may take beyond what the heap held as it began.
  static constexpr size_t kRoomPastCapBytes = 1024 * 1024;
  // Room a new window's set-up needs under the cap (its prelude, globals
  // and natives, with some to spare); with less it is refused untried.
  static constexpr size_t kWindowSetUpBytes = 256 * 1024;
  // The heap's cap in bytes for the setting `mb`: 256 MiB for 0 or less, as
  // the setting says; a value past kMaxHeapCapMb is held to it, with a line
  // in the log.
  static size_t HeapCapBytes(int mb);

  // The heap, made on first use. Render thread.
  static ScriptEngine& Get();
  // The heap if one was made, else null.
  static ScriptEngine* Running();
  // Timers one page's main document may have waiting, and as many its
  // frames' documents together (a frame of another origin must not take
  // the web application's); past it setTimeout and setInterval give 0 and
  // make none.
  static constexpr int kMaxTimersPerPage = 1000;
  // Frees the heap at shutdown; values that outlive it become inert.
  static void Shutdown();
  // Leaves the engine's own `Duktape` object in the documents made from now
  // on (pages get none), so a test can set a finalizer from script.
  static void KeepEngineObjectForTesting(bool keep);
  // The next setTimeout or setInterval made, by any page, starts looking for
  // a free id at `id`, so a test can reach the top of the id range.
  static void SetNextTimerIdForTesting(int id);

  // A global environment for a new document, with its window, document,
  // location, console and timers. Returns the id the engine knows it by.
  int AddContext(V8ContextImpl* context);
  void RemoveContext(int id);
  CefRefPtr<CefV8Value> Global(int id);

  // Runs `code` in the context as a script from `url` starting at `line`.
  // Errors (a time-out included) are logged with the address and line and
  // give false. `result`, when given, receives the completion value.
  bool Evaluate(V8ContextImpl* context, const std::wstring& code, const std::wstring& url, int line,
                CefRefPtr<CefV8Value>* result = nullptr);

  // CefV8Value's object and function operations on engine values.
  static bool HasValue(CefV8Value* object, const CefString& key);
  static CefRefPtr<CefV8Value> GetValue(CefV8Value* object, const CefString& key);
  static CefRefPtr<CefV8Value> GetIndex(CefV8Value* object, int index);
  static bool SetValue(CefV8Value* object, const CefString& key, CefRefPtr<CefV8Value> value,
                       PropertyAttribute attribute);
  static bool SetIndex(CefV8Value* object, int index, CefRefPtr<CefV8Value> value);
  static bool DeleteValue(CefV8Value* object, const CefString& key);
  static bool GetKeys(CefV8Value* object, std::vector<CefString>* keys);
  static int ArrayLength(CefV8Value* array);
  static bool IsSame(CefV8Value* a, CefV8Value* b);
  static CefRefPtr<CefV8Value> Call(CefV8Value* function, CefRefPtr<CefV8Context> context,
                                    CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                                    CefString* exception);
  static CefRefPtr<CefV8Value> NewArray(int length);
  // Drops an engine value's reference (from any thread).
  static void Release(int ref, unsigned generation);

  // The heap's allocation functions (the engine's `udata` is the engine).
  static void* Allocate(void* udata, duk_size_t size);
  static void* Reallocate(void* udata, void* block, duk_size_t size);
  static void Free(void* udata, void* block);

  // The time-out check the engine calls while a script runs: past the
  // deadline, or the runtime shuts down.
  bool TimedOut() const;

 private:
  struct Context {
    V8ContextImpl* context = nullptr;
    duk_context* thread = nullptr;
    int thread_ref = 0;
    int global_ref = 0;
    // Its window was set up: only then does page script run in it.
    bool ready = false;
  };
  // A page's timer lives in the engine's own queue; one system timer of the
  // render thread wakes it for the earliest due. A page's timers are no
  // objects of the process (whose user objects have a quota), and a page has
  // at most kMaxTimersPerPage of them.
  struct Timer {
    int context_id = 0;
    int browser_id = 0;
    int64_t frame_id = 0;
    bool main_frame = false;  // of the page's main document, bounded apart
    int function_ref = 0;
    bool repeat = false;
    ULONGLONG period = 0;
    ULONGLONG due = 0;
  };
  class Active;

  ScriptEngine();
  ~ScriptEngine();

  duk_context* Current() const;
  int Ref(duk_context* ctx, duk_idx_t index);
  void PushRef(duk_context* ctx, int ref);
  void Unref(int ref);
  void Push(duk_context* ctx, CefRefPtr<CefV8Value> value);
  CefRefPtr<CefV8Value> Read(duk_context* ctx, duk_idx_t index);
  CefRefPtr<CefV8Value> Wrap(duk_context* ctx, duk_idx_t index, int kind);
  void Adopt(duk_context* ctx, CefV8Value* value);
  void PushNativeFunction(duk_context* ctx, CefV8Value* function);
  void LogError(duk_context* ctx, const std::wstring& what, const std::wstring& url);
  void BeginRun();
  void EndRun();
  Context* FindContext(int id);
  V8ContextImpl* ContextOf(duk_context* ctx);

  // Window functions behind the page's globals.
  static duk_ret_t NativeUrl(duk_context* ctx);
  static duk_ret_t NativeTitle(duk_context* ctx);
  static duk_ret_t NativeCookie(duk_context* ctx);
  static duk_ret_t NativeElement(duk_context* ctx);
  static duk_ret_t NativeFrameWindow(duk_context* ctx);
  static duk_ret_t NativeTop(duk_context* ctx);
  static duk_ret_t NativeParent(duk_context* ctx);
  static duk_ret_t NativeLog(duk_context* ctx);
  static duk_ret_t NativeSetTimer(duk_context* ctx);
  static duk_ret_t NativeClearTimer(duk_context* ctx);
  static duk_ret_t CallHandler(duk_context* ctx);
  // Ends the script under way with a timeout error when it is past its time
  // (or the runtime shuts down): the first thing every native function does.
  static void EndIfPastTime(duk_context* ctx);
  static duk_ret_t FinalizeHandler(duk_context* ctx);
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR id, DWORD);
  // Runs the earliest due timer, then arms for the next.
  void RunDueTimer();
  // Sets the system timer for the earliest due, or posts the next run when
  // one is due already: timers run only as posted tasks, one at a time, so
  // tasks and timers take turns (a due timer runs once a turn at most).
  void ArmTimer();
  void ClearTimer(int timer_id);
  // An id no waiting timer has, never 0 (what a refusal gives the page).
  int TakeTimerId();
  bool PushFrameGlobal(duk_context* ctx, CefRefPtr<CefFrame> frame);

  duk_context* heap_ = nullptr;
  std::vector<int> free_refs_;
  int next_ref_ = 1;
  std::map<int, Context> contexts_;
  int next_context_id_ = 1;
  std::map<int, Timer> timers_;
  // By browser id and whether of the main document: a page's frames share
  // one bound, its main document has its own.
  std::map<std::pair<int, bool>, int> timers_per_page_;
  std::set<int> timer_bound_logged_;    // pages told they are at the bound
  // By frame id: the turn at which a timer of the frame last ran (or the
  // turn it joined at). Due timers take turns by frame, so a page, or a
  // frame inside the school's page, with many due does not hold another's
  // back behind all of them.
  std::map<int64_t, int> timers_per_frame_;
  std::map<int64_t, unsigned long long> frame_timer_turns_;
  unsigned long long timer_turn_ = 0;
  int next_timer_id_ = 1;
  UINT_PTR system_timer_ = 0;   // the one system timer; 0 while none is set
  ULONGLONG armed_due_ = 0;     // when it fires next
  bool timer_run_posted_ = false;
  std::vector<duk_context*> active_;  // threads running now, innermost last
  int run_depth_ = 0;
  ULONGLONG deadline_ = 0;  // 0: no script runs
  // What the evaluation under way may still spend in native functions beyond
  // its own limit.
  ULONGLONG native_allowance_ = 0;
  // What the heap holds now, and the cap on it for page script.
  size_t heap_bytes_ = 0;
  size_t heap_cap_ = 0;
  // The evaluation under way, past its time, went past the overdraft: it is
  // refused every allocation until it ends.
  bool overdrawn_ = false;
  // What the heap held as the evaluation under way began.
  size_t run_start_bytes_ = 0;
  // Whether page script may be given `size` more bytes now.
  bool MayGrow(unsigned long long size);
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_SCRIPT_ENGINE_H_

#include "platform/cef/internal/script_engine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string>

#include "platform/cef/cef_task.h"
#include "platform/cef/internal/browser_impl.h"
#include "platform/cef/internal/runtime.h"
#include "platform/cef/internal/v8_context.h"

namespace cef_internal {
namespace {

ScriptEngine* g_engine = nullptr;  // render thread
// Bumped with every heap, so a value from an earlier heap never touches a
// later one's slots.
std::atomic<unsigned> g_generation{0};

const char kRefsKey[] = "refs";

// Every block of the heap carries its size in front (kept aligned for any
// value), so the heap knows what it holds.
constexpr size_t kBlockHeader = 16;

// Whether the heap's cap may refuse an allocation now (render thread): only
// while script runs inside one of the engine's protected calls, where the
// failure becomes an error the script sees. Outside them (the runtime's own
// pushes between calls) a failure would end the process, and inside a
// native function it would jump over the function's C++ frames.
int g_protected_depth = 0;

std::atomic<bool> g_keep_engine_object{false};

// Around a protected call. Restores the depth it found, also when a native
// function inside was left by an error without its own scope ending.
class ProtectedScope {
 public:
  ProtectedScope() : saved_(g_protected_depth) { g_protected_depth = saved_ + 1; }
  ~ProtectedScope() { g_protected_depth = saved_; }
  ProtectedScope(const ProtectedScope&) = delete;
  ProtectedScope& operator=(const ProtectedScope&) = delete;

 private:
  int saved_;
};

// Around a native function's body: what it allocates is never refused.
class NativeScope {
 public:
  NativeScope() : saved_(g_protected_depth) { g_protected_depth = 0; }
  ~NativeScope() { g_protected_depth = saved_; }
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;

 private:
  int saved_;
};
const char kContextKey[] = DUK_HIDDEN_SYMBOL("qvContext");
const char kHandlerKey[] = DUK_HIDDEN_SYMBOL("qvHandler");

// The page's window, document, location, console and timers, written in
// script over a few native functions. Scripts may replace any of them, as
// pages can in a browser.
const char kWindowPrelude[] = R"JS((function (global, n) {
  global.window = global;
  global.self = global;
  Object.defineProperty(global, 'top',
                        { get: function () { return n.top(); }, configurable: true });
  Object.defineProperty(global, 'parent',
                        { get: function () { return n.parent(); }, configurable: true });
  global.location = {
    get href() { return n.url(); },
    toString: function () { return n.url(); }
  };
  var elements = {};
  global.document = {
    get cookie() { return n.cookie(); },
    set cookie(value) {},
    get title() { return n.title(); },
    get location() { return global.location; },
    getElementById: function (id) {
      id = String(id);
      if (Object.prototype.hasOwnProperty.call(elements, id)) return elements[id];
      var info = n.element(id);
      if (!info) return null;
      var element = {
        id: id,
        tagName: info.tag.toUpperCase(),
        getAttribute: function (name) {
          var value = info.attributes[String(name).toLowerCase()];
          return value === undefined ? null : value;
        }
      };
      if (info.text !== undefined) element.textContent = info.text;
      if (info.frame !== undefined) {
        Object.defineProperty(element, 'contentWindow', {
          get: function () { return n.frameWindow(info.frame); }, enumerable: true });
      }
      elements[id] = element;
      return element;
    }
  };
  var log = function () { n.log(Array.prototype.join.call(arguments, ' ')); };
  global.console = { log: log, info: log, warn: log, error: log, debug: log };
  global.setTimeout = function (f, ms) { return n.setTimer(f, +ms, false); };
  global.setInterval = function (f, ms) { return n.setTimer(f, +ms, true); };
  global.clearTimeout = function (id) { n.clearTimer(+id); };
  global.clearInterval = global.clearTimeout;
}))JS";

// Freezes everything its receiver (a global) reaches: properties, their
// accessors and prototypes.
const char kFreezeRealm[] = R"JS((function () {
  var seen = [], todo = [this];
  while (todo.length) {
    var o = todo.pop();
    if (o === null || (typeof o !== 'object' && typeof o !== 'function')) continue;
    if (seen.indexOf(o) >= 0) continue;
    seen.push(o);
    Object.freeze(o);
    todo.push(Object.getPrototypeOf(o));
    var keys = Reflect.ownKeys(o);
    for (var i = 0; i < keys.length; ++i) {
      var d = Object.getOwnPropertyDescriptor(o, keys[i]);
      todo.push(d.value, d.get, d.set);
    }
  }
}))JS";

// The engine keeps text as CESU-8: each UTF-16 unit as its own sequence of
// one to three bytes, so a character outside the BMP is two encoded
// surrogates. Plain UTF-8 would turn those into two U+FFFD on the way out,
// and its four-byte sequences would be one character of a length JavaScript
// does not know on the way in.
std::string Utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t unit : text) {
    const unsigned c = static_cast<unsigned>(unit) & 0xFFFF;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// CESU-8 back to UTF-16; a four-byte UTF-8 sequence (the engine passes on
// bytes it was given) becomes its surrogate pair. Each byte that starts no
// valid sequence becomes U+FFFD.
std::wstring Wide(const char* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  const auto follows = [&](size_t at) { return at < length && (in[at] & 0xC0) == 0x80; };
  while (i < length) {
    const unsigned lead = in[i];
    if (lead < 0x80) {
      out += static_cast<wchar_t>(lead);
      i += 1;
    } else if (lead >= 0xC2 && lead < 0xE0 && follows(i + 1)) {
      out += static_cast<wchar_t>(((lead & 0x1F) << 6) | (in[i + 1] & 0x3F));
      i += 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && follows(i + 1) && follows(i + 2) &&
               (lead != 0xE0 || in[i + 1] >= 0xA0)) {
      out += static_cast<wchar_t>(((lead & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) |
                                  (in[i + 2] & 0x3F));
      i += 3;
    } else if (lead >= 0xF0 && lead < 0xF5 && follows(i + 1) && follows(i + 2) &&
               follows(i + 3) && (lead != 0xF0 || in[i + 1] >= 0x90) &&
               (lead != 0xF4 || in[i + 1] < 0x90)) {
      const unsigned c = ((lead & 0x07) << 18) | ((in[i + 1] & 0x3F) << 12) |
                         ((in[i + 2] & 0x3F) << 6) | (in[i + 3] & 0x3F);
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      i += 4;
    } else {
      out += static_cast<wchar_t>(0xFFFD);
      i += 1;
    }
  }
  return out;
}

void PushWide(duk_context* ctx, const std::wstring& text) {
  const std::string utf8 = Utf8(text);
  duk_push_lstring(ctx, utf8.data(), utf8.size());
}

// Runs `body` as a protected call on `ctx`: errors thrown inside (a getter, a
// proxy, a refused definition) come back as false with the stack as before.
template <class Body>
bool Protected(duk_context* ctx, Body body, duk_idx_t nargs = 0, duk_idx_t nrets = 1) {
  auto trampoline = [](duk_context* c, void* udata) -> duk_ret_t {
    (*static_cast<Body*>(udata))(c);
    return 1;
  };
  ProtectedScope scope;
  const duk_int_t rc = duk_safe_call(ctx, trampoline, &body, nargs, nrets);
  return rc == DUK_EXEC_SUCCESS;
}

// The engine's text as UTF-16, of at most `most` units: a longer one is cut
// there, with the log's note after it, and only its front is converted (a
// page's string may be megabytes, and what it converts to lies outside the
// heap's cap).
std::wstring WideAtMost(const char* text, size_t length, size_t most) {
  // Every unit takes a byte at least.
  if (length <= most) return Wide(text, length);
  // And three at most (a four-byte sequence makes two): the first `most`
  // units lie whole within this many bytes, whatever the cut splits after
  // them.
  const size_t front = most < (SIZE_MAX - 3) / 3 ? 3 * most + 3 : length;
  std::wstring wide = Wide(text, std::min(length, front));
  return CutText(wide, most);
}

// The value as text, left as it is on the stack (coercion would replace it),
// cut to `most` units (WideAtMost). Any value but a string is the page's to
// turn into text (its toString or valueOf, a Symbol that refuses): that runs
// as a protected call, so what the page's code allocates there stays within
// the heap's cap, even inside a native function, and what it throws becomes
// the text of the error.
std::wstring StringAt(duk_context* ctx, duk_idx_t index, size_t most = SIZE_MAX) {
  duk_size_t length = 0;
  if (duk_is_string(ctx, index)) {
    const char* text = duk_get_lstring(ctx, index, &length);
    return WideAtMost(text, length, most);
  }
  std::wstring wide;
  duk_dup(ctx, index);
  Protected(
      ctx,
      [&](duk_context* c) {
        const char* text = duk_safe_to_lstring(c, -1, &length);
        wide = WideAtMost(text, length, most);
      },
      1, 1);
  duk_pop(ctx);
  return wide;
}

// The value as a log line takes it (kMaxLogText).
std::wstring LogTextAt(duk_context* ctx, duk_idx_t index) {
  return StringAt(ctx, index, kMaxLogText);
}

// Only a fault of ours (an engine call outside a protected one) gets here;
// the process can't go on, so it says why on its way out.
void OnFatal(void*, const char* message) {
  Log(L"script engine: fatal error: " + CefString(message ? message : "").ToWString());
  fprintf(stderr, "script engine: fatal error: %s\n", message ? message : "");
  fflush(stderr);
  abort();
}

bool OnRenderThread() { return CefCurrentlyOn(TID_RENDERER); }

// Runs `work` on the render thread (in place when already there).
template <class Work>
void OnRender(Work work) {
  if (OnRenderThread()) {
    work();
  } else {
    RunAndWait(TID_RENDERER, work);
  }
}

}  // namespace

// Marks `ctx` as the thread API calls go to while it runs.
class ScriptEngine::Active {
 public:
  Active(ScriptEngine* engine, duk_context* ctx) : engine_(engine) {
    engine_->active_.push_back(ctx);
  }
  ~Active() { engine_->active_.pop_back(); }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  ScriptEngine* engine_;
};

size_t ScriptEngine::HeapCapBytes(int mb) {
  if (mb <= 0) mb = 256;
  if (mb > kMaxHeapCapMb) {
    Log(L"script engine: script_heap_limit_mb " + std::to_wstring(mb) + L" is past " +
        std::to_wstring(kMaxHeapCapMb) + L"; the script heap holds at most " +
        std::to_wstring(kMaxHeapCapMb) + L" MiB");
    mb = kMaxHeapCapMb;
  }
  return static_cast<size_t>(mb) * 1024 * 1024;
}

ScriptEngine::ScriptEngine() {
  heap_cap_ = HeapCapBytes(Runtime::Get().settings.script_heap_limit_mb);
  heap_ = duk_create_heap(Allocate, Reallocate, Free, this, OnFatal);
  if (heap_ == nullptr) {
    Log(L"script engine: no heap");
    abort();
  }
  duk_push_heap_stash(heap_);
  duk_push_object(heap_);
  duk_put_prop_string(heap_, -2, kRefsKey);
  duk_pop(heap_);
  // The heap's first thread runs no page script of its own, but a page's
  // getter or proxy trap runs on it when the program reads the page's values
  // with no script under way, and the objects the program makes there for
  // any window take its prototypes. So its global keeps no engine object,
  // and all that its global reaches is frozen: a page must not plant code
  // there that another origin's script would run with its own values.
  duk_push_global_object(heap_);
  duk_del_prop_string(heap_, -1, "Duktape");
  duk_push_string(heap_, kFreezeRealm);
  duk_push_string(heap_, "[runtime]");
  bool frozen = duk_pcompile(heap_, DUK_COMPILE_EVAL) == 0 && duk_pcall(heap_, 0) == 0;
  if (frozen) {
    duk_swap(heap_, -2, -1);  // [function global]
    frozen = duk_pcall_method(heap_, 0) == 0;
  }
  if (!frozen) {
    Log(L"script engine: the shared realm could not be frozen: " + StringAt(heap_, -1));
    abort();
  }
  duk_pop(heap_);
  ++g_generation;
}

ScriptEngine::~ScriptEngine() {
  if (system_timer_ != 0) KillTimer(nullptr, system_timer_);
  timers_.clear();
  duk_destroy_heap(heap_);
}

void* ScriptEngine::Allocate(void* udata, duk_size_t size) {
  auto* engine = static_cast<ScriptEngine*>(udata);
  const unsigned long long wanted = static_cast<unsigned long long>(size) + kBlockHeader;
  if (wanted > SIZE_MAX) return nullptr;
  if (!engine->MayGrow(size)) return nullptr;
  auto* base = static_cast<unsigned char*>(malloc(static_cast<size_t>(wanted)));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(base) = size;
  engine->heap_bytes_ += size;
  return base + kBlockHeader;
}

void* ScriptEngine::Reallocate(void* udata, void* block, duk_size_t size) {
  if (block == nullptr) return Allocate(udata, size);
  auto* engine = static_cast<ScriptEngine*>(udata);
  unsigned char* base = static_cast<unsigned char*>(block) - kBlockHeader;
  const size_t old_size = *reinterpret_cast<size_t*>(base);
  if (size == 0) {
    Free(udata, block);
    return nullptr;
  }
  const unsigned long long wanted = static_cast<unsigned long long>(size) + kBlockHeader;
  if (wanted > SIZE_MAX) return nullptr;
  if (size > old_size && !engine->MayGrow(size - old_size)) return nullptr;
  auto* moved = static_cast<unsigned char*>(realloc(base, static_cast<size_t>(wanted)));
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  *reinterpret_cast<size_t*>(moved) = size;
  engine->heap_bytes_ = engine->heap_bytes_ - old_size + size;
  return moved + kBlockHeader;
}

bool ScriptEngine::MayGrow(unsigned long long size) {
  if (g_protected_depth == 0) return true;
  const unsigned long long after = static_cast<unsigned long long>(heap_bytes_) + size;
  const unsigned long long ceiling = static_cast<unsigned long long>(heap_cap_) + kOverdraftBytes;
  if (run_depth_ == 0 || !TimedOut()) {
    // An evaluation that starts where an earlier one's overdraft left the
    // heap still gets a little room, enough for the page to let go of what
    // it keeps.
    const unsigned long long room =
        run_start_bytes_ > heap_cap_
            ? std::min(static_cast<unsigned long long>(run_start_bytes_) + kRoomPastCapBytes, ceiling)
            : heap_cap_;
    return after <= room;
  }
  // Past its time an evaluation ends at the engine's next time check, which
  // comes only every so many instructions, and each refused allocation
  // costs the engine several full collections: refused at the cap, a loop
  // over a heap of many small values would put that check off by minutes.
  // So it gets what it asks for up to the overdraft; past that it is
  // refused everything, so that the refusals' collections find nothing to
  // compact and no error to build.
  if (overdrawn_ || after > ceiling) {
    overdrawn_ = true;
    return false;
  }
  return true;
}

void ScriptEngine::Free(void* udata, void* block) {
  if (block == nullptr) return;
  auto* engine = static_cast<ScriptEngine*>(udata);
  unsigned char* base = static_cast<unsigned char*>(block) - kBlockHeader;
  engine->heap_bytes_ -= *reinterpret_cast<size_t*>(base);
  free(base);
}

ScriptEngine& ScriptEngine::Get() {
  if (g_engine == nullptr) g_engine = new ScriptEngine();
  return *g_engine;
}

ScriptEngine* ScriptEngine::Running() { return g_engine; }

// Unhooked before the heap goes: finalizers running during its destruction
// release values and handlers, which must then find no engine to call into.
void ScriptEngine::KeepEngineObjectForTesting(bool keep) { g_keep_engine_object = keep; }

namespace {
std::atomic<int> g_next_timer_id_for_testing{0};  // 0: none asked
}  // namespace

void ScriptEngine::SetNextTimerIdForTesting(int id) { g_next_timer_id_for_testing.store(id); }

void ScriptEngine::Shutdown() {
  ScriptEngine* engine = g_engine;
  g_engine = nullptr;
  ++g_generation;
  delete engine;
}

// At shutdown every script ends, also one the engine runs outside an
// evaluation (a finalizer a page set, run as the heap goes).
bool ScriptEngine::TimedOut() const {
  if (Runtime::Get().stopping.load()) return true;
  return deadline_ != 0 && GetTickCount64() > deadline_;
}

duk_context* ScriptEngine::Current() const { return active_.empty() ? heap_ : active_.back(); }

int ScriptEngine::Ref(duk_context* ctx, duk_idx_t index) {
  index = duk_normalize_index(ctx, index);
  int ref;
  if (!free_refs_.empty()) {
    ref = free_refs_.back();
    free_refs_.pop_back();
  } else {
    ref = next_ref_++;
  }
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kRefsKey);
  duk_dup(ctx, index);
  duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(ref));
  duk_pop_2(ctx);
  return ref;
}

void ScriptEngine::PushRef(duk_context* ctx, int ref) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kRefsKey);
  duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(ref));
  duk_remove(ctx, -2);
  duk_remove(ctx, -2);
}

void ScriptEngine::Unref(int ref) {
  if (ref <= 0) return;
  duk_context* ctx = Current();
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, kRefsKey);
  duk_del_prop_index(ctx, -1, static_cast<duk_uarridx_t>(ref));
  duk_pop_2(ctx);
  free_refs_.push_back(ref);
}

void ScriptEngine::Release(int ref, unsigned generation) {
  if (ref <= 0) return;
  auto release = [ref, generation] {
    if (g_engine != nullptr && generation == g_generation.load()) g_engine->Unref(ref);
  };
  if (OnRenderThread()) {
    release();
  } else {
    PostClosure(TID_RENDERER, release);
  }
}

// ---- values ----

CefRefPtr<CefV8Value> ScriptEngine::Wrap(duk_context* ctx, duk_idx_t index, int kind) {
  CefRefPtr<CefV8Value> value = new CefV8Value(static_cast<CefV8Value::Kind>(kind));
  value->ref_ = Ref(ctx, index);
  value->generation_ = g_generation.load();
  return value;
}

CefRefPtr<CefV8Value> ScriptEngine::Read(duk_context* ctx, duk_idx_t index) {
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
      return CefV8Value::CreateNull();
    case DUK_TYPE_BOOLEAN:
      return CefV8Value::CreateBool(duk_get_boolean(ctx, index) != 0);
    case DUK_TYPE_NUMBER: {
      const double number = duk_get_number(ctx, index);
      const bool integral = number >= -2147483648.0 && number <= 2147483647.0 &&
                            number == static_cast<double>(static_cast<int32_t>(number)) &&
                            !(number == 0 && std::signbit(number));
      return integral ? CefV8Value::CreateInt(static_cast<int32_t>(number))
                      : CefV8Value::CreateDouble(number);
    }
    case DUK_TYPE_STRING: {
      duk_size_t length = 0;
      const char* text = duk_get_lstring(ctx, index, &length);
      return CefV8Value::CreateString(Wide(text, length));
    }
    case DUK_TYPE_OBJECT: {
      if (duk_is_function(ctx, index)) {
        CefRefPtr<CefV8Value> function =
            Wrap(ctx, index, static_cast<int>(CefV8Value::Kind::kFunction));
        if (duk_get_prop_string(ctx, index, kHandlerKey)) {
          auto* native = static_cast<CefV8Value*>(duk_get_pointer(ctx, -1));
          if (native != nullptr) {
            function->handler_ = native->handler_;
            function->string_ = native->string_;
          }
        }
        duk_pop(ctx);
        return function;
      }
      return Wrap(ctx, index,
                  static_cast<int>(duk_is_array(ctx, index) ? CefV8Value::Kind::kArray
                                                            : CefV8Value::Kind::kObject));
    }
    default:
      return CefV8Value::CreateUndefined();
  }
}

// A native function keeps its CefV8Value (handler and name) alive for as long
// as the engine holds the function.
void ScriptEngine::PushNativeFunction(duk_context* ctx, CefV8Value* function) {
  duk_push_c_function(ctx, CallHandler, DUK_VARARGS);
  // A holder of its own: the function's value itself becomes an engine value.
  CefV8Value* holder = new CefV8Value(CefV8Value::Kind::kFunction);
  holder->AddRef();
  holder->handler_ = function->handler_;
  holder->string_ = function->string_;
  duk_push_pointer(ctx, holder);
  duk_put_prop_string(ctx, -2, kHandlerKey);
  duk_push_c_function(ctx, FinalizeHandler, 1);
  duk_set_finalizer(ctx, -2);
  // A function's name is inherited read-only; it is defined, not assigned.
  duk_push_string(ctx, "name");
  PushWide(ctx, function->string_);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
}

duk_ret_t ScriptEngine::FinalizeHandler(duk_context* ctx) {
  NativeScope native;
  if (duk_get_prop_string(ctx, 0, kHandlerKey)) {
    auto* holder = static_cast<CefV8Value*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kHandlerKey);
    if (holder != nullptr) holder->Release();
  }
  return 0;
}

// A value made by the native side (an object with its properties, a function
// with its handler) enters the engine once; from then on it is the engine's
// object, so later changes from either side are seen by both.
void ScriptEngine::Adopt(duk_context* ctx, CefV8Value* value) {
  if (value->kind_ == CefV8Value::Kind::kFunction) {
    PushNativeFunction(ctx, value);
  } else {
    duk_push_object(ctx);
  }
  auto properties = std::move(value->properties_);
  value->properties_.clear();
  value->ref_ = Ref(ctx, -1);
  value->generation_ = g_generation.load();
  for (const auto& property : properties) {
    PushWide(ctx, property.key.ToWString());
    Push(ctx, property.value);
    duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE |
                       DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
    if ((property.attribute & V8_PROPERTY_ATTRIBUTE_READONLY) == 0) flags |= DUK_DEFPROP_WRITABLE;
    if ((property.attribute & V8_PROPERTY_ATTRIBUTE_DONTENUM) == 0) flags |= DUK_DEFPROP_ENUMERABLE;
    if ((property.attribute & V8_PROPERTY_ATTRIBUTE_DONTDELETE) == 0) {
      flags |= DUK_DEFPROP_CONFIGURABLE;
    }
    duk_def_prop(ctx, -3, flags);
  }
}

void ScriptEngine::Push(duk_context* ctx, CefRefPtr<CefV8Value> value) {
  if (!value) {
    duk_push_undefined(ctx);
    return;
  }
  switch (value->kind_) {
    case CefV8Value::Kind::kUndefined:
      duk_push_undefined(ctx);
      return;
    case CefV8Value::Kind::kNull:
      duk_push_null(ctx);
      return;
    case CefV8Value::Kind::kBool:
      duk_push_boolean(ctx, value->bool_ ? 1 : 0);
      return;
    case CefV8Value::Kind::kInt:
      duk_push_int(ctx, value->int_);
      return;
    case CefV8Value::Kind::kDouble:
      duk_push_number(ctx, value->double_);
      return;
    case CefV8Value::Kind::kString:
      PushWide(ctx, value->string_.ToWString());
      return;
    default:
      break;
  }
  if (value->ref_ != 0 && value->generation_ == g_generation.load()) {
    PushRef(ctx, value->ref_);
    return;
  }
  if (value->ref_ != 0) {  // from a heap that is gone
    duk_push_undefined(ctx);
    return;
  }
  Adopt(ctx, value.get());
  // Adopt left the new object on the stack.
}

// ---- native functions of the page's client objects ----

// The engine checks its time only every so many instructions, which a loop
// around a slow native call (the client's, or the window's own on a value of
// megabytes) takes minutes or hours to reach: a script past its time calls
// no native function. Thrown without a C location, so the log names the
// script's line; called before a native's scope begins.
void ScriptEngine::EndIfPastTime(duk_context* ctx) {
  if (Get().TimedOut()) {
    (void)duk_error_raw(ctx, DUK_ERR_RANGE_ERROR, nullptr, 0, "execution timeout");
  }
}

duk_ret_t ScriptEngine::CallHandler(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kHandlerKey);
  CefRefPtr<CefV8Value> holder = static_cast<CefV8Value*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  if (!holder || !holder->handler_) return 0;
  std::string error;
  {
    Active active(&engine, ctx);
    CefV8ValueList arguments;
    const duk_idx_t count = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < count; ++i) arguments.push_back(engine.Read(ctx, i));
    duk_push_this(ctx);
    CefRefPtr<CefV8Value> receiver = engine.Read(ctx, -1);
    duk_pop(ctx);
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Time in a native function (a bridge call waiting on a slow server)
    // moves the deadline on, up to the evaluation's allowance: a script
    // calling one in a loop still ends.
    const ULONGLONG started = GetTickCount64();
    const bool handled =
        holder->handler_->Execute(holder->string_, receiver, arguments, retval, exception);
    if (engine.deadline_ != 0) {
      const ULONGLONG credit = std::min(GetTickCount64() - started, engine.native_allowance_);
      engine.deadline_ += credit;
      engine.native_allowance_ -= credit;
    }
    if (!exception.empty()) {
      error = Utf8(exception.ToWString());
    } else if (handled && retval) {
      engine.Push(ctx, retval);
      return 1;
    } else if (!handled) {
      error = "Unhandled native function " + Utf8(holder->string_.ToWString());
    }
  }
  if (!error.empty()) (void)duk_error(ctx, DUK_ERR_ERROR, "%s", error.c_str());
  return 0;
}

// ---- contexts ----

ScriptEngine::Context* ScriptEngine::FindContext(int id) {
  auto found = contexts_.find(id);
  return found != contexts_.end() ? &found->second : nullptr;
}

V8ContextImpl* ScriptEngine::ContextOf(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kContextKey);
  const int id = duk_get_int(ctx, -1);
  duk_pop_2(ctx);
  Context* context = FindContext(id);
  return context != nullptr ? context->context : nullptr;
}

int ScriptEngine::AddContext(V8ContextImpl* impl) {
  const int id = next_context_id_++;
  Context context;
  context.context = impl;
  duk_push_thread_new_globalenv(heap_);
  context.thread = duk_get_context(heap_, -1);
  context.thread_ref = Ref(heap_, -1);
  duk_pop(heap_);
  duk_context* t = context.thread;
  duk_push_global_object(t);
  // The engine's own object (finalizers, raw buffers, coroutines) is no part
  // of a page: a finalizer would run outside any evaluation. It goes here,
  // through the engine's C calls, which the heap's cap never refuses, before
  // any script runs in the new global; a script removing it could be
  // refused at the cap and leave it to the page.
  bool guarded = true;
  if (!g_keep_engine_object.load()) {
    guarded = duk_del_prop_string(t, -1, "Duktape") && !duk_has_prop_string(t, -1, "Duktape");
  }
  context.global_ref = Ref(t, -1);
  contexts_[id] = context;
  if (!guarded) {
    Log(L"window set-up failed: the engine's object stays on the global; the document's "
        L"scripts do not run");
    duk_pop(t);
    return id;
  }

  static const struct {
    const char* name;
    duk_c_function function;
    duk_idx_t nargs;
  } kNatives[] = {
      {"url", NativeUrl, 0},
      {"title", NativeTitle, 0},
      {"cookie", NativeCookie, 0},
      {"element", NativeElement, 1},
      {"frameWindow", NativeFrameWindow, 1},
      {"top", NativeTop, 0},
      {"parent", NativeParent, 0},
      {"log", NativeLog, 1},
      {"setTimer", NativeSetTimer, 3},
      {"clearTimer", NativeClearTimer, 1},
  };
  // At the cap the set-up would be refused, and each refusal costs the
  // engine up to ten collections of the whole shared heap: with the heap
  // held there by another page, a frame a time would hold the render thread
  // (the program's calls into the page, every timer) for seconds. So a
  // window that could not fit is refused before anything is tried.
  if (static_cast<unsigned long long>(heap_bytes_) + kWindowSetUpBytes > heap_cap_) {
    Log(L"window set-up failed: the script heap is at its cap; the document's scripts do not "
        L"run");
    duk_pop(t);
    return id;
  }
  // Held to the time limit like any script: the set-up runs with the heap
  // near its cap, where each allocation can cost collections.
  BeginRun();
  struct EndsRun {
    ScriptEngine* engine;
    ~EndsRun() { engine->EndRun(); }
  } ends_run{this};
  duk_push_string(t, kWindowPrelude);
  duk_push_string(t, "[runtime]");
  bool prelude_ok;
  {
    ProtectedScope scope;
    prelude_ok = duk_pcompile(t, DUK_COMPILE_EVAL) == 0 && duk_pcall(t, 0) == 0;
  }
  // A window whose set-up failed (its heap at the cap) runs no script: it
  // would lack what pages rely on, and the page could not tell.
  if (!prelude_ok) {
    LogError(t, L"window set-up", L"[runtime]");
    Log(L"the document's scripts do not run: its window was not set up");
    duk_pop_2(t);
    return id;
  }
  // [global prelude]
  duk_dup(t, -2);
  duk_push_object(t);
  for (const auto& native : kNatives) {
    duk_push_c_function(t, native.function, native.nargs);
    duk_push_int(t, id);
    duk_put_prop_string(t, -2, kContextKey);
    duk_put_prop_string(t, -2, native.name);
  }
  int rc;
  {
    ProtectedScope scope;
    rc = duk_pcall(t, 2);
  }
  if (rc != 0) {
    LogError(t, L"window set-up", L"[runtime]");
    Log(L"the document's scripts do not run: its window was not set up");
  } else {
    contexts_[id].ready = true;
  }
  duk_pop_2(t);
  return id;
}

void ScriptEngine::RemoveContext(int id) {
  Context* context = FindContext(id);
  if (context == nullptr) return;
  std::vector<int> gone;
  for (auto& timer : timers_) {
    if (timer.second.context_id == id) gone.push_back(timer.first);
  }
  for (int timer : gone) ClearTimer(timer);
  Unref(context->global_ref);
  Unref(context->thread_ref);
  contexts_.erase(id);
}

CefRefPtr<CefV8Value> ScriptEngine::Global(int id) {
  Context* context = FindContext(id);
  if (context == nullptr) return nullptr;
  duk_context* ctx = Current();
  PushRef(ctx, context->global_ref);
  CefRefPtr<CefV8Value> global = Read(ctx, -1);
  duk_pop(ctx);
  return global;
}

// An evaluation runs for the time limit of its own, plus up to four times it
// spent in native functions: it ends within five times the limit.
void ScriptEngine::BeginRun() {
  if (run_depth_++ == 0) {
    const int limit = Runtime::Get().settings.script_time_limit_ms;
    const ULONGLONG own = static_cast<ULONGLONG>(limit > 0 ? limit : 3000);
    deadline_ = GetTickCount64() + own;
    native_allowance_ = 4 * own;
    overdrawn_ = false;
    run_start_bytes_ = heap_bytes_;
  }
}

void ScriptEngine::EndRun() {
  if (--run_depth_ == 0) deadline_ = 0;
}

void ScriptEngine::LogError(duk_context* ctx, const std::wstring& what, const std::wstring& url) {
  // What a page throws, and the place it gives, go into the line cut.
  const std::wstring message = LogTextAt(ctx, -1);
  std::wstring where = LogText(url);
  // The error is the page's, and so are the getters of its place: one that
  // throws or loops must leave the log with what was read before it, not
  // end the process with an error no call catches.
  duk_dup(ctx, -1);
  Protected(
      ctx,
      [&](duk_context* c) {
        if (!duk_is_error(c, -1)) return;
        duk_get_prop_string(c, -1, "fileName");
        if (duk_is_string(c, -1)) where = LogTextAt(c, -1);
        duk_pop(c);
        duk_get_prop_string(c, -1, "lineNumber");
        if (duk_is_number(c, -1)) where += L":" + std::to_wstring(duk_get_int(c, -1));
        duk_pop(c);
      },
      1, 1);
  duk_pop(ctx);
  Log(what + L" failed at " + where + L": " + message);
}

bool ScriptEngine::Evaluate(V8ContextImpl* impl, const std::wstring& code, const std::wstring& url,
                            int line, CefRefPtr<CefV8Value>* result) {
  Context* context = impl ? FindContext(impl->engine_id()) : nullptr;
  if (context == nullptr || !impl->IsValid()) {
    Log(L"script not run: the document of " + LogText(url) + L" is gone");
    return false;
  }
  if (!context->ready) {
    Log(L"script not run: the window of " + LogText(url) + L" was not set up");
    return false;
  }
  duk_context* t = context->thread;
  CefRefPtr<V8ContextImpl> keep = impl;
  impl->Enter();
  BeginRun();
  bool ok;
  {
    Active active(this, t);
    // Blank lines in front keep the engine's line numbers those of the page.
    const std::string source =
        std::string(line > 1 ? static_cast<size_t>(line - 1) : 0, '\n') + Utf8(code);
    duk_push_lstring(t, source.data(), source.size());
    PushWide(t, url);
    {
      ProtectedScope scope;
      ok = duk_pcompile(t, DUK_COMPILE_EVAL) == 0 && duk_pcall(t, 0) == 0;
    }
    if (!ok) {
      LogError(t, L"script", url);
    } else if (result != nullptr) {
      *result = Read(t, -1);
    }
    duk_pop(t);
  }
  EndRun();
  impl->Exit();
  return ok;
}

// ---- the window's natives ----

duk_ret_t ScriptEngine::NativeUrl(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  V8ContextImpl* context = Get().ContextOf(ctx);
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  PushWide(ctx, frame ? frame->GetURL().ToWString() : std::wstring(L"about:blank"));
  return 1;
}

duk_ret_t ScriptEngine::NativeTitle(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  V8ContextImpl* context = Get().ContextOf(ctx);
  PushWide(ctx, context ? context->document().title : std::wstring());
  return 1;
}

// The cookies a page may read: those the store would send to the frame's
// address, less the HttpOnly ones.
duk_ret_t ScriptEngine::NativeCookie(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  V8ContextImpl* context = Get().ContextOf(ctx);
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  std::wstring text;
  if (frame) {
    for (const CefCookie& cookie : CookiesFor(frame->GetURL().ToWString())) {
      if (cookie.httponly) continue;
      if (!text.empty()) text += L"; ";
      text += cookie.name.ToWString() + L"=" + cookie.value.ToWString();
    }
  }
  PushWide(ctx, text);
  return 1;
}

duk_ret_t ScriptEngine::NativeElement(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  V8ContextImpl* context = Get().ContextOf(ctx);
  // An id longer than any in the document names nothing: read no further
  // (the page's string may be megabytes long).
  const std::wstring id =
      StringAt(ctx, 0, context ? context->document().longest_id + 1 : 0);
  const HtmlElement* element = context ? context->document().FindById(id) : nullptr;
  if (element == nullptr) {
    duk_push_null(ctx);
    return 1;
  }
  duk_push_object(ctx);
  PushWide(ctx, element->tag);
  duk_put_prop_string(ctx, -2, "tag");
  duk_push_object(ctx);
  for (const auto& attribute : element->attributes) {
    PushWide(ctx, attribute.second);
    duk_put_prop_string(ctx, -2, Utf8(attribute.first).c_str());
  }
  duk_put_prop_string(ctx, -2, "attributes");
  if (!element->text.empty()) {
    PushWide(ctx, element->text);
    duk_put_prop_string(ctx, -2, "text");
  }
  if (element->tag == L"iframe" || element->tag == L"frame") {
    const std::wstring name = element->Attribute(L"name");
    PushWide(ctx, name.empty() ? element->Attribute(L"id") : name);
    duk_put_prop_string(ctx, -2, "frame");
  }
  return 1;
}

// "scheme://host:port" of an http(s) address, lower case, with the default
// port written out; empty (an origin of its own) for any other address.
std::wstring OriginOf(const std::wstring& url) {
  std::wstring lower = url;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  const std::wstring scheme = SchemeOf(lower);
  if ((scheme != L"http" && scheme != L"https") || lower.compare(scheme.size(), 3, L"://") != 0) {
    return std::wstring();
  }
  const size_t start = scheme.size() + 3;
  const size_t end = lower.find_first_of(L"/?#", start);
  std::wstring authority = lower.substr(start, end == std::wstring::npos ? end : end - start);
  // An authority a browser could read as another place than libcurl did
  // when it fetched the page (a backslash, an escape, a second '@', white
  // space) is an origin of its own.
  if (authority.empty() || std::count(authority.begin(), authority.end(), L'@') > 1 ||
      authority.find_first_of(L"\\% \t\r\n") != std::wstring::npos) {
    return std::wstring();
  }
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority.erase(0, at + 1);
  const size_t bracket = authority.rfind(L']');
  const size_t colon = authority.rfind(L':');
  if (colon == std::wstring::npos || (bracket != std::wstring::npos && colon < bracket)) {
    authority += scheme == L"https" ? L":443" : L":80";
  }
  return scheme + L"://" + authority;
}

// Another frame's window, as a browser's same-origin rule allows it: a page
// reaches only the windows of its own origin (null for the others), so a
// foreign page around or inside the web application never reaches its
// `client`.
bool ScriptEngine::PushFrameGlobal(duk_context* ctx, CefRefPtr<CefFrame> frame) {
  V8ContextImpl* caller = ContextOf(ctx);
  CefRefPtr<CefFrame> own = caller ? caller->GetFrame() : nullptr;
  if (frame && own && frame->GetIdentifier() != own->GetIdentifier()) {
    const std::wstring origin = OriginOf(own->GetURL().ToWString());
    if (origin.empty() || origin != OriginOf(frame->GetURL().ToWString())) frame = nullptr;
  }
  CefRefPtr<CefV8Context> target = frame ? frame->GetV8Context() : nullptr;
  auto* impl = static_cast<V8ContextImpl*>(target.get());
  Context* context = impl && impl->IsValid() ? FindContext(impl->engine_id()) : nullptr;
  if (context == nullptr || !context->ready) {
    duk_push_null(ctx);
    return false;
  }
  PushRef(ctx, context->global_ref);
  return true;
}

// The window of the child frame made for an iframe: null until its document
// has a context.
duk_ret_t ScriptEngine::NativeFrameWindow(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  V8ContextImpl* context = engine.ContextOf(ctx);
  const std::wstring name = StringAt(ctx, 0);
  CefRefPtr<CefFrame> found;
  if (context != nullptr) {
    CefRefPtr<CefFrame> frame = context->GetFrame();
    CefRefPtr<CefBrowser> browser = context->GetBrowser();
    CefRefPtr<CefFrame> child = browser ? browser->GetFrame(name) : nullptr;
    if (child && frame && child->GetParent() &&
        child->GetParent()->GetIdentifier() == frame->GetIdentifier()) {
      found = child;
    }
  }
  engine.PushFrameGlobal(ctx, found);
  return 1;
}

duk_ret_t ScriptEngine::NativeTop(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  V8ContextImpl* context = engine.ContextOf(ctx);
  CefRefPtr<CefBrowser> browser = context ? context->GetBrowser() : nullptr;
  engine.PushFrameGlobal(ctx, browser ? browser->GetMainFrame() : nullptr);
  return 1;
}

duk_ret_t ScriptEngine::NativeParent(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  V8ContextImpl* context = engine.ContextOf(ctx);
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  CefRefPtr<CefFrame> parent = frame ? frame->GetParent() : nullptr;
  engine.PushFrameGlobal(ctx, parent ? parent : frame);
  return 1;
}

duk_ret_t ScriptEngine::NativeLog(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  V8ContextImpl* context = Get().ContextOf(ctx);
  CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
  Log(L"console (" + (frame ? LogText(frame->GetURL().ToWString()) : std::wstring()) + L"): " +
      LogTextAt(ctx, 0));
  return 0;
}

// ---- timers ----

duk_ret_t ScriptEngine::NativeSetTimer(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  V8ContextImpl* context = engine.ContextOf(ctx);
  if (context == nullptr || !(duk_is_function(ctx, 0) || duk_is_string(ctx, 0))) {
    duk_push_int(ctx, 0);
    return 1;
  }
  CefRefPtr<CefBrowser> browser = context->GetBrowser();
  const int browser_id = browser ? browser->GetIdentifier() : 0;
  CefRefPtr<CefFrame> timer_frame = context->GetFrame();
  const int64_t frame_id = timer_frame ? timer_frame->GetIdentifier() : 0;
  // The main document's timers and its frames' are bounded apart: a frame
  // of another origin must not take the web application's.
  const bool main_frame = timer_frame && timer_frame->IsMain();
  int& count = engine.timers_per_page_[{browser_id, main_frame}];
  if (count >= kMaxTimersPerPage) {
    // Said once per page, not once per refusal.
    if (engine.timer_bound_logged_.insert(browser_id).second) {
      CefRefPtr<CefFrame> frame = context->GetFrame();
      Log(L"timers: the page of " + (frame ? LogText(frame->GetURL().ToWString()) : std::wstring()) +
          L" has " + std::to_wstring(kMaxTimersPerPage) + L" waiting; it gets no more");
    }
    duk_push_int(ctx, 0);
    return 1;
  }
  // The window's script made it a number: a coercion here would run the
  // page's valueOf where nothing holds it to the heap's cap.
  const double ms = duk_get_number(ctx, 1);
  Timer timer;
  timer.context_id = context->engine_id();
  timer.browser_id = browser_id;
  timer.frame_id = frame_id;
  timer.main_frame = main_frame;
  timer.function_ref = engine.Ref(ctx, 0);
  timer.repeat = duk_to_boolean(ctx, 2) != 0;
  timer.period = ms > 0 && ms < 0x7FFFFFFF ? static_cast<ULONGLONG>(ms) : 0;
  timer.due = GetTickCount64() + timer.period;
  ++count;
  ++engine.timers_per_frame_[frame_id];
  // A page new to the queue, or back with no timer left since its last
  // turn, joins at the end of the line: as one that never ran it would
  // come first, and a page whose one timer sets the next as it runs would
  // come first every time.
  engine.frame_timer_turns_.emplace(frame_id, engine.timer_turn_);
  const int id = engine.TakeTimerId();
  engine.timers_[id] = timer;
  // The system timer needs setting again only for a timer due before it.
  if (engine.system_timer_ == 0 || timer.due < engine.armed_due_) engine.ArmTimer();
  duk_push_int(ctx, id);
  return 1;
}

duk_ret_t ScriptEngine::NativeClearTimer(duk_context* ctx) {
  EndIfPastTime(ctx);
  NativeScope native;
  ScriptEngine& engine = Get();
  const int id = duk_get_int(ctx, 0);  // made a number by the window's script
  V8ContextImpl* context = engine.ContextOf(ctx);
  auto found = engine.timers_.find(id);
  // A page clears only its own timers.
  if (found != engine.timers_.end() && context != nullptr &&
      found->second.context_id == context->engine_id()) {
    engine.ClearTimer(id);
  }
  return 0;
}

// A page making and clearing timers for hours comes to the top of the range;
// the ids start again at 1 past the ones still waiting, since a reused id
// would put its new timer in place of another page's.
int ScriptEngine::TakeTimerId() {
  const int asked = g_next_timer_id_for_testing.exchange(0);
  if (asked > 0) next_timer_id_ = asked;
  for (;;) {
    const int id = next_timer_id_;
    next_timer_id_ = id == INT_MAX ? 1 : id + 1;
    if (id > 0 && timers_.find(id) == timers_.end()) return id;
  }
}

void ScriptEngine::ClearTimer(int timer_id) {
  auto found = timers_.find(timer_id);
  if (found == timers_.end()) return;
  auto count = timers_per_page_.find({found->second.browser_id, found->second.main_frame});
  if (count != timers_per_page_.end() && --count->second <= 0) timers_per_page_.erase(count);
  auto in_frame = timers_per_frame_.find(found->second.frame_id);
  if (in_frame != timers_per_frame_.end() && --in_frame->second <= 0) {
    frame_timer_turns_.erase(in_frame->first);
    timers_per_frame_.erase(in_frame);
  }
  Unref(found->second.function_ref);
  timers_.erase(found);
}

void CALLBACK ScriptEngine::OnTimer(HWND, UINT, UINT_PTR win32_id, DWORD) {
  if (g_engine == nullptr || g_engine->system_timer_ != win32_id) {
    KillTimer(nullptr, win32_id);
    return;
  }
  // The wake-up only posts the run (or sets the timer again): run here, a
  // timer would run twice in a turn when a run was posted already, or when
  // the run it posts when due again falls into this turn's tasks.
  g_engine->ArmTimer();
}

void ScriptEngine::ArmTimer() {
  if (Runtime::Get().stopping.load()) return;
  const Timer* earliest = nullptr;
  for (const auto& timer : timers_) {
    if (earliest == nullptr || timer.second.due < earliest->due) earliest = &timer.second;
  }
  if (earliest == nullptr) {
    if (system_timer_ != 0) KillTimer(nullptr, system_timer_);
    system_timer_ = 0;
    return;
  }
  const ULONGLONG now = GetTickCount64();
  // A native call that pumps messages must not have a timer's script run
  // inside the script that called it: the system timer brings it back.
  if (earliest->due <= now && run_depth_ == 0) {
    if (timer_run_posted_) return;
    timer_run_posted_ = PostClosure(TID_RENDERER, [] {
      if (g_engine == nullptr) return;
      g_engine->timer_run_posted_ = false;
      g_engine->RunDueTimer();
    });
    if (timer_run_posted_) return;
  }
  const ULONGLONG wait = earliest->due > now ? earliest->due - now : 0;
  const UINT delay =
      static_cast<UINT>(std::min<ULONGLONG>(std::max<ULONGLONG>(wait, 1), 0x7FFFFFFF));
  const UINT_PTR set = SetTimer(nullptr, system_timer_, delay, OnTimer);
  if (set != 0) {
    system_timer_ = set;
    armed_due_ = now + delay;
  }
}

void ScriptEngine::RunDueTimer() {
  // At shutdown no timer starts.
  if (Runtime::Get().stopping.load()) return;
  if (run_depth_ > 0) {
    ArmTimer();
    return;
  }
  const ULONGLONG now = GetTickCount64();
  // A due timer of the frame whose timers ran longest ago, and of its due
  // ones the earliest, among equals the first made: a page with a thousand
  // timers due (each evaluating megabytes of text) otherwise held every
  // other page's timers back for a minute, and a frame of another origin
  // inside the school's page its main document's. A page makes no more
  // frames than its main document names (theirs start none), so a frame
  // gains no turns by making others.
  int timer_id = 0;
  unsigned long long chosen_turn = 0;
  for (const auto& timer : timers_) {
    if (timer.second.due > now) continue;
    const auto turn_at = frame_timer_turns_.find(timer.second.frame_id);
    const unsigned long long turn = turn_at == frame_timer_turns_.end() ? 0 : turn_at->second;
    if (timer_id == 0 || turn < chosen_turn ||
        (turn == chosen_turn && timer.second.due < timers_[timer_id].due)) {
      timer_id = timer.first;
      chosen_turn = turn;
    }
  }
  if (timer_id == 0) {
    ArmTimer();
    return;
  }
  Timer& armed = timers_[timer_id];
  const Timer timer = armed;
  frame_timer_turns_[timer.frame_id] = ++timer_turn_;
  Context* context = FindContext(timer.context_id);
  if (context == nullptr) {
    ClearTimer(timer_id);
    ArmTimer();
    return;
  }
  // Due again a period after this run began: a callback busier than its
  // period runs again at once, but after every other due timer and task.
  if (timer.repeat) armed.due = now + std::max<ULONGLONG>(timer.period, 1);
  // The function stays referenced while it runs, even when it clears itself.
  duk_context* t = context->thread;
  PushRef(t, timer.function_ref);
  if (!timer.repeat) ClearTimer(timer_id);
  CefRefPtr<V8ContextImpl> impl = context->context;
  CefRefPtr<CefFrame> frame = impl->GetFrame();
  const std::wstring url = frame ? frame->GetURL().ToWString() : std::wstring();
  if (duk_is_string(t, -1)) {
    const std::wstring code = StringAt(t, -1);
    duk_pop(t);
    Evaluate(impl.get(), code, url, 1);
  } else {
    impl->Enter();
    BeginRun();
    {
      Active active(this, t);
      ProtectedScope scope;
      if (duk_pcall(t, 0) != 0) LogError(t, L"timer", url);
      duk_pop(t);
    }
    EndRun();
    impl->Exit();
  }
  ArmTimer();
}

// ---- CefV8Value's engine operations ----

// Each of these may run the page's getters, setters and proxy traps: it
// counts as an evaluation (a part of the one under way, if any), so they end
// within the time limit, and it runs as a protected call, so a trap that
// throws fails the call instead of ending the process.

bool ScriptEngine::HasValue(CefV8Value* object, const CefString& key) {
  bool has = false;
  OnRender([&] {
    if (g_engine == nullptr || object->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, object->ref_);
    PushWide(ctx, key.ToWString());
    Protected(
        ctx,
        [&](duk_context* c) {
          has = duk_has_prop(c, -2) != 0;
          duk_push_undefined(c);
        },
        2, 1);
    duk_pop(ctx);
    g_engine->EndRun();
  });
  return has;
}

CefRefPtr<CefV8Value> ScriptEngine::GetValue(CefV8Value* object, const CefString& key) {
  CefRefPtr<CefV8Value> value;
  OnRender([&] {
    if (g_engine == nullptr || object->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, object->ref_);
    PushWide(ctx, key.ToWString());
    bool present = false;
    const bool ok = Protected(
        ctx,
        [&](duk_context* c) {
          duk_dup(c, -1);
          present = duk_has_prop(c, -3) != 0;  // takes the copy of the key
          if (present) {
            duk_get_prop(c, -2);
          } else {
            duk_push_undefined(c);
          }
        },
        2, 1);
    if (ok && present) value = g_engine->Read(ctx, -1);
    duk_pop(ctx);
    g_engine->EndRun();
  });
  return value;
}

CefRefPtr<CefV8Value> ScriptEngine::GetIndex(CefV8Value* object, int index) {
  return GetValue(object, std::to_wstring(index));
}

bool ScriptEngine::SetValue(CefV8Value* object, const CefString& key, CefRefPtr<CefV8Value> value,
                            PropertyAttribute attribute) {
  bool set = false;
  OnRender([&] {
    if (g_engine == nullptr || object->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, object->ref_);
    PushWide(ctx, key.ToWString());
    g_engine->Push(ctx, value);
    // A read-only property refuses the write, as assignment does in a page.
    const bool ok = Protected(
        ctx,
        [&](duk_context* c) {
          duk_dup(c, -2);
          duk_get_prop_desc(c, -4, 0);
          bool writable = true;
          if (duk_is_object(c, -1)) {
            duk_get_prop_string(c, -1, "writable");
            writable = duk_is_undefined(c, -1) || duk_get_boolean(c, -1);
            duk_pop(c);
            if (duk_get_prop_string(c, -1, "set")) writable = true;
            duk_pop(c);
          }
          duk_pop(c);
          if (!writable) {
            duk_push_false(c);
            return;
          }
          if (attribute == V8_PROPERTY_ATTRIBUTE_NONE) {
            duk_put_prop(c, -3);
          } else {
            duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE |
                               DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
            if ((attribute & V8_PROPERTY_ATTRIBUTE_READONLY) == 0) flags |= DUK_DEFPROP_WRITABLE;
            if ((attribute & V8_PROPERTY_ATTRIBUTE_DONTENUM) == 0) flags |= DUK_DEFPROP_ENUMERABLE;
            if ((attribute & V8_PROPERTY_ATTRIBUTE_DONTDELETE) == 0)
              flags |= DUK_DEFPROP_CONFIGURABLE;
            duk_def_prop(c, -3, flags);
          }
          duk_push_true(c);
        },
        3, 1);
    set = ok && duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    g_engine->EndRun();
  });
  return set;
}

bool ScriptEngine::SetIndex(CefV8Value* object, int index, CefRefPtr<CefV8Value> value) {
  return SetValue(object, std::to_wstring(index), value, V8_PROPERTY_ATTRIBUTE_NONE);
}

bool ScriptEngine::DeleteValue(CefV8Value* object, const CefString& key) {
  bool deleted = false;
  OnRender([&] {
    if (g_engine == nullptr || object->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, object->ref_);
    PushWide(ctx, key.ToWString());
    const bool ok = Protected(
        ctx,
        [&](duk_context* c) {
          duk_dup(c, -1);
          const bool existed = duk_has_prop(c, -3) != 0;  // takes the copy of the key
          duk_push_boolean(c, existed && duk_del_prop(c, -2));
        },
        2, 1);
    deleted = ok && duk_get_boolean(ctx, -1);
    duk_pop(ctx);
    g_engine->EndRun();
  });
  return deleted;
}

bool ScriptEngine::GetKeys(CefV8Value* object, std::vector<CefString>* keys) {
  bool ok = false;
  OnRender([&] {
    if (g_engine == nullptr || object->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, object->ref_);
    keys->clear();
    std::vector<CefString> found;
    ok = Protected(
        ctx,
        [&](duk_context* c) {
          duk_enum(c, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
          while (duk_next(c, -1, 0)) {
            found.push_back(StringAt(c, -1));
            duk_pop(c);
          }
          duk_pop(c);
          duk_push_undefined(c);
        },
        1, 1);
    duk_pop(ctx);
    g_engine->EndRun();
    if (ok) *keys = std::move(found);
  });
  return ok;
}

int ScriptEngine::ArrayLength(CefV8Value* array) {
  int length = 0;
  OnRender([&] {
    if (g_engine == nullptr || array->generation_ != g_generation.load()) return;
    duk_context* ctx = g_engine->Current();
    g_engine->BeginRun();
    g_engine->PushRef(ctx, array->ref_);
    Protected(
        ctx,
        [&](duk_context* c) {
          // A length past an int's range (up to 2^32 - 1) is held to the
          // largest int, not wrapped to a negative count.
          const duk_size_t n = duk_get_length(c, -1);
          length = n > static_cast<duk_size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
          duk_push_undefined(c);
        },
        1, 1);
    duk_pop(ctx);
    g_engine->EndRun();
  });
  return length;
}

bool ScriptEngine::IsSame(CefV8Value* a, CefV8Value* b) {
  bool same = false;
  OnRender([&] {
    if (g_engine == nullptr || a->generation_ != b->generation_ ||
        a->generation_ != g_generation.load()) {
      return;
    }
    duk_context* ctx = g_engine->Current();
    g_engine->PushRef(ctx, a->ref_);
    g_engine->PushRef(ctx, b->ref_);
    same = duk_strict_equals(ctx, -1, -2) != 0;
    duk_pop_2(ctx);
  });
  return same;
}

CefRefPtr<CefV8Value> ScriptEngine::NewArray(int length) {
  CefRefPtr<CefV8Value> array;
  OnRender([&] {
    ScriptEngine& engine = Get();
    duk_context* ctx = engine.Current();
    duk_push_array(ctx);
    // Defined, not assigned: an assignment would run a setter the page put
    // on Array.prototype, and its error would go through the caller's frames.
    for (int i = 0; i < length; ++i) {
      duk_push_uint(ctx, static_cast<duk_uint_t>(i));
      duk_push_undefined(ctx);
      duk_def_prop(ctx, -3,
                   DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                       DUK_DEFPROP_SET_CONFIGURABLE);
    }
    array = engine.Read(ctx, -1);
    duk_pop(ctx);
  });
  return array;
}

CefRefPtr<CefV8Value> ScriptEngine::Call(CefV8Value* function, CefRefPtr<CefV8Context> context,
                                         CefRefPtr<CefV8Value> object,
                                         const CefV8ValueList& arguments, CefString* exception) {
  CefRefPtr<CefV8Value> result;
  OnRender([&] {
    if (g_engine == nullptr || function->generation_ != g_generation.load()) return;
    if (!context || !context->Enter()) {
      *exception = L"no valid context";
      return;
    }
    ScriptEngine& engine = *g_engine;
    // The function runs on its document's own thread, whose global is the
    // one a call without a receiver sees: the heap's first thread has a
    // global of its own (frozen, without the engine's object), no page's.
    Context* own = engine.FindContext(static_cast<V8ContextImpl*>(context.get())->engine_id());
    if (own == nullptr || !own->ready) {
      context->Exit();
      *exception = L"no valid context";
      return;
    }
    duk_context* ctx = own->thread;
    engine.BeginRun();
    {
      Active active(&engine, ctx);
      engine.PushRef(ctx, function->ref_);
      engine.Push(ctx, object);
      for (const auto& argument : arguments) engine.Push(ctx, argument);
      int rc;
      {
        ProtectedScope scope;
        rc = duk_pcall_method(ctx, static_cast<duk_idx_t>(arguments.size()));
      }
      if (rc == 0) {
        result = engine.Read(ctx, -1);
      } else {
        *exception = StringAt(ctx, -1);
      }
      duk_pop(ctx);
    }
    engine.EndRun();
    context->Exit();
  });
  return result;
}

}  // namespace cef_internal

// Asked by the engine every so many instructions while a script runs.
duk_bool_t qv_duktape_timed_out(void* udata) {
  auto* engine = static_cast<cef_internal::ScriptEngine*>(udata);
  return engine != nullptr && engine->TimedOut() ? 1 : 0;
}

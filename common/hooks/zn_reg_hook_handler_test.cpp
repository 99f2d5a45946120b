#include "common/hooks/zn_reg_hook_handler.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/detours/detour_memory.h"
#include "platform/detours/detours.h"
#include "testing/scoped_reg_key.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void CreateWithValue(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
  RegCloseKey(key);
}

// A key whose value Name is stored as "stored" and answered as "rule".
void PlantRuled(const std::wstring& path, bool ignoreWrite) {
  CreateWithValue(path, L"Name", L"stored");
  ZNRegHookHandler::Instance().AddModifyInfo({path, L"Name", L"rule", ignoreWrite});
}

// A key under a rule beside one without: the pair the cases of a handle
// value handed on open, close and open again.
void PlantRuledAndPlain(const std::wstring& b, bool ignoreWrite) {
  PlantRuled(b + L"\\Ruled", ignoreWrite);
  CreateWithValue(b + L"\\Plain", L"Name", L"plain");
}

// Writes "written" to the key's value Name: over the stored value, or
// dropped where the rule ignores writes.
LONG WriteName(HKEY key) {
  const wchar_t text[] = L"written";
  return RegSetValueExW(key, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
}

// The calls a rule answers, as rows of a case make them: an open (the key
// it hands out kept in `opened`) and a query of the value Name.
struct RuledKeyCalls {
  LONG Open(const std::wstring& path) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &opened);
  }
  LONG Query(HKEY key) {
    DWORD size = sizeof(buffer);
    return RegQueryValueExW(key, L"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  }
  HKEY opened = nullptr;
  wchar_t buffer[64] = {};
};

std::wstring ReadValue(HKEY key, const wchar_t* name) {
  wchar_t buffer[256] = {};
  DWORD size = sizeof(buffer);
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return L"(none)";
  }
  return buffer;
}

// The stored value as Wine's reg.exe reads it, past every hook of ours.
std::string RegQuery(const std::wstring& path, const wchar_t* name) {
  std::string output;
  qvtest::RunProcess(L"reg query \"HKEY_CURRENT_USER\\" + path + L"\" /v " + name, &output);
  return output;
}

// Each way of opening a key, by the caller's sub key text.
struct Opener {
  const char* name;
  std::function<LONG(const std::wstring&, HKEY*)> open;
};

const std::vector<Opener>& Openers() {
  static const std::vector<Opener> openers = {
      {"RegOpenKeyExW", [](const std::wstring& p, HKEY* k) { return RegOpenKeyExW(HKEY_CURRENT_USER, p.c_str(), 0, KEY_READ, k); }},
      {"RegOpenKeyW", [](const std::wstring& p, HKEY* k) { return RegOpenKeyW(HKEY_CURRENT_USER, p.c_str(), k); }},
      {"RegOpenKeyExA", [](const std::wstring& p, HKEY* k) { return RegOpenKeyExA(HKEY_CURRENT_USER, Narrow(p).c_str(), 0, KEY_READ, k); }},
      {"RegOpenKeyA", [](const std::wstring& p, HKEY* k) { return RegOpenKeyA(HKEY_CURRENT_USER, Narrow(p).c_str(), k); }},
      {"RegCreateKeyExW", [](const std::wstring& p, HKEY* k) { return RegCreateKeyExW(HKEY_CURRENT_USER, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k, nullptr); }},
      {"RegCreateKeyW", [](const std::wstring& p, HKEY* k) { return RegCreateKeyW(HKEY_CURRENT_USER, p.c_str(), k); }},
      {"RegCreateKeyExA", [](const std::wstring& p, HKEY* k) { return RegCreateKeyExA(HKEY_CURRENT_USER, Narrow(p).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k, nullptr); }},
      {"RegCreateKeyA", [](const std::wstring& p, HKEY* k) { return RegCreateKeyA(HKEY_CURRENT_USER, Narrow(p).c_str(), k); }},
  };
  return openers;
}

// The code each hooked function leads to (taken while nothing is hooked:
// afterwards the jumps lead into the handlers).
std::vector<const uint8_t*> FunctionCode() {
  const char* names[] = {"RegOpenKeyExW", "RegOpenKeyExA", "RegCreateKeyExW", "RegQueryValueExW",
                         "RegSetValueExW", "RegCloseKey"};
  std::vector<const uint8_t*> code;
  for (const char* name : names) {
    code.push_back(qvdetours::FollowJumps(
        reinterpret_cast<uint8_t*>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)))));
  }
  return code;
}

std::vector<std::vector<uint8_t>> FirstBytes(const std::vector<const uint8_t*>& code) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const uint8_t* c : code) bytes.emplace_back(c, c + 8);
  return bytes;
}

// A function of ntdll.dll by name, as the type it is kept in; null where
// this system has none.
template <typename Function>
Function NtdllFunction(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

// A system function a case stands in for: the pointer holding its real
// address (the trampoline while attached) and the stand-in.
struct Detour {
  template <typename Function>
  Detour(const char* name, Function* real, Function replacement)
      : name(name), real(reinterpret_cast<PVOID*>(real)), replacement(reinterpret_cast<PVOID>(replacement)) {}
  const char* name;
  PVOID* real;
  PVOID replacement;
};

// A case's stand-ins, attached in one transaction and detached in one when
// the case ends (or at Detach, where a case needs the functions free again
// before that), so that an assertion that ends a case early leaves no
// stand-in behind for the next. A function the system lacks (its real
// pointer null) is passed over: cases assert the ones they need first.
// Failures are reported as they come; the results say whether to go on
// (ASSERT_NO_FATAL_FAILURE would start a thread, see
// testing/gtest_without_threads.h).
class ScopedDetours {
 public:
  ScopedDetours() = default;
  ScopedDetours(const ScopedDetours&) = delete;
  ScopedDetours& operator=(const ScopedDetours&) = delete;
  ~ScopedDetours() { Detach(); }

  // Whether all went in; on a failure none did.
  [[nodiscard]] bool Attach(const std::vector<Detour>& detours) {
    if (!attached_.empty()) {
      ADD_FAILURE() << "stand-ins attached already";
      return false;
    }
    if (!Succeeded(DetourTransactionBegin(), "beginning the attach")) return false;
    std::vector<Detour> taken;
    for (const Detour& d : detours) {
      if (*d.real == nullptr) continue;
      if (!Succeeded(DetourAttach(d.real, d.replacement), std::string("attaching ") + d.name)) {
        DetourTransactionAbort();
        return false;
      }
      taken.push_back(d);
    }
    if (!Succeeded(DetourTransactionCommit(), "committing the attach")) return false;
    attached_ = taken;
    return true;
  }

  // Whether the detach was committed (each stand-in's own failure is
  // reported beside).
  bool Detach() {
    if (attached_.empty()) return true;
    const std::vector<Detour> attached = attached_;
    attached_.clear();
    if (!Succeeded(DetourTransactionBegin(), "beginning the detach")) return false;
    for (auto d = attached.rbegin(); d != attached.rend(); ++d) {
      Succeeded(DetourDetach(d->real, d->replacement), std::string("detaching ") + d->name);
    }
    return Succeeded(DetourTransactionCommit(), "committing the detach");
  }

 private:
  static bool Succeeded(LONG result, const std::string& what) {
    EXPECT_EQ(NO_ERROR, result) << what;
    return result == NO_ERROR;
  }

  std::vector<Detour> attached_;
};

class ZNRegHookHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(ZNRegHookHandler::Instance().UnHook()); }
  qvtest::ScopedRegKey base_{L"RegHook"};
};

TEST_F(ZNRegHookHandlerTest, RedirectsEveryOpenAndCreateFormOnce) {
  const std::wstring b = base_.SubPath();
  CreateWithValue(b + L"\\A\\x", L"where", L"A");
  CreateWithValue(b + L"\\B\\x", L"where", L"B");
  CreateWithValue(b + L"\\BB", L"where", L"BB");
  CreateWithValue(b + L"\\C\\Sandbox\\x", L"where", L"once");
  CreateWithValue(b + L"\\C\\Sandbox\\Sandbox\\x", L"where", L"twice");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyPathInfo({b + L"\\A", b + L"\\B"});
  handler.AddModifyPathInfo({b + L"\\A\\x", b + L"\\C\\x"});  // also matches, added later: loses
  handler.AddModifyPathInfo({b + L"\\C", b + L"\\C\\Sandbox"});
  ASSERT_TRUE(handler.Hook());

  const struct {
    std::wstring asked;
    const wchar_t* expected;
  } cases[] = {
      {b + L"\\a\\x", L"B"},     // prefix found without regard to case
      {b + L"\\AB", L"BB"},      // no separator needed after the prefix
      {b + L"\\C\\x", L"once"},  // a rule whose target starts with its source applies once
  };
  for (const Opener& opener : Openers()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opener.name) + " " + Narrow(c.asked));
      HKEY key = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, opener.open(c.asked, &key));
      EXPECT_EQ(c.expected, ReadValue(key, L"where"));
      RegCloseKey(key);
    }
  }
}

TEST_F(ZNRegHookHandlerTest, ValueRulesAnswerQueriesWithTheirSizes) {
  const std::wstring path = base_.SubPath() + L"\\V";
  CreateWithValue(path, L"Name", L"stored");
  CreateWithValue(path, L"", L"default stored");
  CreateWithValue(path + L"\\Sub", L"", L"sub stored");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyInfo({path, L"name", L"Hello", true});
  handler.AddModifyInfo({path, L"", L"Default", false});
  handler.AddModifyInfo({path, L"Sub", L"Hi", false});
  HKEY before = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &before));
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key));
  EXPECT_TRUE(handler.IsKeyControlled(key));
  EXPECT_FALSE(handler.IsKeyControlled(before)) << "opened before Hook";

  BYTE data[64];
  DWORD size = 0;
  // Wide: (5 + 1) x 2 bytes.
  size = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"NAME", nullptr, nullptr, data, &size));
  EXPECT_EQ(12u, size);
  EXPECT_STREQ(L"Hello", reinterpret_cast<wchar_t*>(data));
  size = 11;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, L"Name", nullptr, nullptr, data, &size));
  EXPECT_EQ(12u, size);
  size = 0;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key, L"Name", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(12u, size);
  size = 100;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Name", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Name", nullptr, nullptr, nullptr, nullptr))
      << "a null size pointer is never written";

  // Narrow: 5 + 1 bytes; without a buffer the real value's size stands.
  size = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Name", nullptr, nullptr, data, &size));
  EXPECT_EQ(6u, size);
  EXPECT_STREQ("Hello", reinterpret_cast<char*>(data));
  size = 5;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Name", nullptr, nullptr, data, &size));
  EXPECT_EQ(6u, size);
  DWORD realSize = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(before, "Name", nullptr, nullptr, nullptr, &realSize));
  size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Name", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(realSize, size);
  size = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, nullptr, nullptr, nullptr, data, &size))
      << "a null name is the default value";
  EXPECT_STREQ("Default", reinterpret_cast<char*>(data));

  // The sub key forms look the rule up by the sub key's name.
  LONG longSize = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueW(key, L"Sub", reinterpret_cast<wchar_t*>(data), &longSize));
  EXPECT_STREQ(L"Hi", reinterpret_cast<wchar_t*>(data));
  EXPECT_EQ(6, longSize);
  longSize = sizeof(data);
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(key, "Sub", reinterpret_cast<char*>(data), &longSize));
  EXPECT_STREQ("Hi", reinterpret_cast<char*>(data));
  EXPECT_EQ(3, longSize);

  // The key opened before Hook sees the stored data.
  EXPECT_EQ(L"stored", ReadValue(before, L"Name"));

  // Closing forgets the key.
  RegCloseKey(key);
  EXPECT_FALSE(handler.IsKeyControlled(key));
  RegCloseKey(before);
}

TEST_F(ZNRegHookHandlerTest, ValueRulesMatchTheCallersTextNotTheRedirectedOne) {
  const std::wstring b = base_.SubPath();
  CreateWithValue(b + L"\\Real", L"Name", L"stored");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyPathInfo({b + L"\\Asked", b + L"\\Real"});
  handler.AddModifyInfo({b + L"\\Asked", L"Name", L"rule", false});
  handler.AddModifyInfo({b + L"\\Real", L"Name", L"never", false});
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\asked").c_str(), 0, KEY_READ, &key));
  EXPECT_EQ(L"rule", ReadValue(key, L"Name"));
  RegCloseKey(key);
  // The parent handle plays no part: the same key reached through it is not
  // controlled.
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, b.c_str(), 0, KEY_READ, &parent));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(parent, L"Real", 0, KEY_READ, &key));
  EXPECT_EQ(L"stored", ReadValue(key, L"Name"));
  RegCloseKey(key);
  RegCloseKey(parent);
}

TEST_F(ZNRegHookHandlerTest, IgnoredWritesLeaveTheStoredValue) {
  const std::wstring path = base_.SubPath() + L"\\W";
  CreateWithValue(path, L"Kept", L"stored");
  CreateWithValue(path, L"Free", L"stored");
  CreateWithValue(path, L"", L"stored");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyInfo({path, L"Kept", L"rule", true});
  handler.AddModifyInfo({path, L"Free", L"rule", false});
  handler.AddModifyInfo({path, L"", L"rule", true});
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr));
  const std::wstring wide = L"new";
  const BYTE* w = reinterpret_cast<const BYTE*>(wide.c_str());
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"kept", 0, REG_SZ, w, 8));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Kept", 0, REG_SZ, reinterpret_cast<const BYTE*>("new"), 4));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, nullptr, 0, REG_SZ, w, 8));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueA(key, nullptr, REG_SZ, "new", 3));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueW(key, nullptr, REG_SZ, L"new", 3));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Free", 0, REG_SZ, w, 8));
  RegCloseKey(key);

  EXPECT_NE(std::string::npos, RegQuery(path, L"Kept").find("stored"));
  EXPECT_NE(std::string::npos, RegQuery(path, L"Free").find("new"));
  EXPECT_NE(std::string::npos, RegQuery(path, L"\"\"").find("stored"));
}

TEST_F(ZNRegHookHandlerTest, HookOnceAndUnHookRestoresTheBytes) {
  auto& handler = ZNRegHookHandler::Instance();
  const auto code = FunctionCode();
  const auto original = FirstBytes(code);
  EXPECT_TRUE(handler.UnHook());  // before Hook: nothing
  EXPECT_EQ(original, FirstBytes(code));
  ASSERT_TRUE(handler.Hook());
  const auto hooked = FirstBytes(code);
  for (const auto& start : hooked) EXPECT_EQ(0xE9, start[0]);
  ASSERT_TRUE(handler.Hook());  // already hooked: nothing attached again
  EXPECT_EQ(hooked, FirstBytes(code));
  EXPECT_TRUE(handler.UnHook());
  EXPECT_EQ(original, FirstBytes(code));
  // Hooking again after UnHook works on the real functions.
  const std::wstring b = base_.SubPath();
  CreateWithValue(b + L"\\T\\x", L"where", L"T");
  handler.AddModifyPathInfo({b + L"\\S", b + L"\\T"});
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\S\\x").c_str(), 0, KEY_READ, &key));
  EXPECT_EQ(L"T", ReadValue(key, L"where"));
  RegCloseKey(key);
}

// A key opened while hooked and closed after UnHook is not seen closing: it
// must not stay controlled, or the next key handed the same handle value
// answers with a rule's text.
TEST_F(ZNRegHookHandlerTest, UnHookForgetsTheKeysOpenedWhileHooked) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, false);
  auto& handler = ZNRegHookHandler::Instance();
  ASSERT_TRUE(handler.Hook());
  HKEY ruled = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_READ, &ruled));
  ASSERT_TRUE(handler.IsKeyControlled(ruled));
  EXPECT_TRUE(handler.UnHook());
  EXPECT_FALSE(handler.IsKeyControlled(ruled));
  RegCloseKey(ruled);
  ASSERT_TRUE(handler.Hook());
  for (int i = 0; i < 4; ++i) {  // handle values are reused, mostly at once
    HKEY plain = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Plain").c_str(), 0, KEY_READ, &plain));
    EXPECT_FALSE(handler.IsKeyControlled(plain)) << (plain == ruled ? "reused handle" : "new handle");
    EXPECT_EQ(L"plain", ReadValue(plain, L"Name"));
    RegCloseKey(plain);
  }
}

// A controlled key closed past RegCloseKey (CloseHandle and NtClose close a
// key handle too) leaves its record behind; the next key handed that handle
// value by an open under another path, or by a new handle to another key
// (a null sub key text), must neither answer with the rule's text nor drop a
// write the rule ignores.
TEST_F(ZNRegHookHandlerTest, AKeyClosedUnseenGivesNoRuleToTheNextKeyGivenItsHandle) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, true);
  auto& handler = ZNRegHookHandler::Instance();
  using NtCloseFunction = LONG(NTAPI*)(HANDLE);
  static const NtCloseFunction ntClose = NtdllFunction<NtCloseFunction>("NtClose");
  ASSERT_NE(ntClose, nullptr);
  const struct {
    const char* name;
    std::function<void(HKEY)> close;
  } closes[] = {
      {"CloseHandle", [](HKEY k) { CloseHandle(k); }},
      {"NtClose", [](HKEY k) { ntClose(k); }},
  };
  const struct {
    const char* name;
    std::function<LONG(HKEY plain, HKEY*)> open;
  } reopens[] = {
      {"path", [&](HKEY, HKEY* k) { return RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Plain").c_str(), 0, KEY_ALL_ACCESS, k); }},
      {"null sub key", [](HKEY plain, HKEY* k) { return RegOpenKeyExW(plain, nullptr, 0, KEY_ALL_ACCESS, k); }},
  };
  ASSERT_TRUE(handler.Hook());
  for (const auto& c : closes) {
    for (const auto& o : reopens) {
      SCOPED_TRACE(std::string(c.name) + ", reopened by " + o.name);
      HKEY plain = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Plain").c_str(), 0, KEY_READ, &plain));
      HKEY ruled = nullptr;
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_READ, &ruled));
      ASSERT_TRUE(handler.IsKeyControlled(ruled));
      c.close(ruled);
      // Keys stay open until the value comes back, so each open gets a new one.
      std::vector<HKEY> opened;
      HKEY reused = nullptr;
      for (int i = 0; i < 8 && reused == nullptr; ++i) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, o.open(plain, &k));
        opened.push_back(k);
        if (k == ruled) reused = k;
      }
      const bool controlled = reused != nullptr && handler.IsKeyControlled(reused);
      const LONG written = reused == nullptr ? -1 : WriteName(reused);
      const std::wstring seen = reused == nullptr ? L"(not reused)" : ReadValue(reused, L"Name");
      for (HKEY k : opened) RegCloseKey(k);
      RegCloseKey(plain);
      ASSERT_NE(reused, nullptr) << "the handle value was not given out again: the case shows nothing";
      EXPECT_FALSE(controlled) << "a key opened under a path without a rule is controlled";
      EXPECT_EQ(ERROR_SUCCESS, written);
      EXPECT_EQ(L"written", seen) << "the rule of the key closed unseen answered for the new key";
    }
  }
}

// A key handle protected from close stays open when RegCloseKey refuses it:
// it stays controlled until a close that succeeds.
TEST_F(ZNRegHookHandlerTest, AKeyWhoseCloseIsRefusedStaysControlled) {
  const std::wstring path = base_.SubPath() + L"\\Ruled";
  PlantRuled(path, false);
  auto& handler = ZNRegHookHandler::Instance();
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
  ASSERT_TRUE(SetHandleInformation(key, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
  const LONG refused = RegCloseKey(key);
  const bool controlled = handler.IsKeyControlled(key);
  const std::wstring seen = ReadValue(key, L"Name");
  ASSERT_TRUE(SetHandleInformation(key, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  ASSERT_NE(ERROR_SUCCESS, refused) << "the close of a protected handle was not refused: the case shows nothing";
  EXPECT_TRUE(controlled) << "an open key lost its rule to a close that failed";
  EXPECT_EQ(L"rule", seen);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_FALSE(handler.IsKeyControlled(key));
}

// Pass-through replacements that hold a registry function before the
// handler comes, so that its attach of that function is refused.
decltype(&::RegCloseKey) g_heldRegCloseKey = nullptr;
LONG WINAPI HeldRegCloseKey(HKEY key) { return g_heldRegCloseKey(key); }
decltype(&::RegSetValueExW) g_heldRegSetValueExW = nullptr;
LONG WINAPI HeldRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return g_heldRegSetValueExW(key, name, reserved, type, data, size);
}

// A RegCloseKey that cannot be attached leaves every handler out: opens
// recorded while closes go unseen keep a closed key controlled, and the next
// key handed its handle value answers with a rule's text. Any other function
// that cannot be attached (here RegSetValueExW, the last) stays as it is
// while the others work. Either way Hook says it did not attach everything.
TEST_F(ZNRegHookHandlerTest, AHandlerThatCannotBeAttachedIsLeftOutAndTheCloseTakesAllWithIt) {
  const std::wstring path = base_.SubPath() + L"\\Ruled";
  PlantRuled(path, false);
  auto& handler = ZNRegHookHandler::Instance();
  const auto code = FunctionCode();
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const struct {
    Detour function;
    bool othersAttached;
  } held[] = {
      {{"RegCloseKey", &g_heldRegCloseKey, &HeldRegCloseKey}, false},
      {{"RegSetValueExW", &g_heldRegSetValueExW, &HeldRegSetValueExW}, true},
  };
  for (const auto& h : held) {
    SCOPED_TRACE(h.function.name);
    *h.function.real = reinterpret_cast<PVOID>(GetProcAddress(kernel, h.function.name));
    ASSERT_NE(*h.function.real, nullptr);
    ScopedDetours holding;
    ASSERT_TRUE(holding.Attach({h.function}));
    const auto before = FirstBytes(code);

    const bool hooked = handler.Hook();
    const auto after = FirstBytes(code);
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    const std::wstring seen = opened == ERROR_SUCCESS ? ReadValue(key, L"Name") : L"(not opened)";
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    const bool controlledAfterClose = opened == ERROR_SUCCESS && handler.IsKeyControlled(key);
    const bool unhooked = handler.UnHook();
    const auto afterUnHook = FirstBytes(code);

    ASSERT_TRUE(holding.Detach());
    EXPECT_FALSE(hooked) << "Hook reported success with a function it could not attach";
    if (h.othersAttached) {
      EXPECT_NE(before, after) << "one function that could not be attached kept the others out";
      EXPECT_EQ(L"rule", seen);
    } else {
      EXPECT_EQ(before, after) << "handlers stayed attached";
      EXPECT_EQ(L"stored", seen);
    }
    EXPECT_FALSE(controlledAfterClose) << "a closed key stays controlled";
    EXPECT_TRUE(unhooked);
    EXPECT_EQ(before, afterUnHook) << "UnHook left a handler attached";

    // Once the function is free, Hook attaches everything.
    ASSERT_TRUE(handler.Hook());
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(L"rule", ReadValue(key, L"Name"));
    RegCloseKey(key);
    EXPECT_FALSE(handler.IsKeyControlled(key));
    EXPECT_TRUE(handler.UnHook());
  }
}

// A detach refused (here while this thread holds the process's one hooking
// transaction) leaves the handlers and the recorded keys in place, closes
// still seen, and says so; a later UnHook takes everything out.
TEST_F(ZNRegHookHandlerTest, AnUnHookThatCannotDetachKeepsClosesSeenAndCanBeRetried) {
  const std::wstring path = base_.SubPath() + L"\\Ruled";
  PlantRuled(path, false);
  auto& handler = ZNRegHookHandler::Instance();
  const auto code = FunctionCode();
  const auto original = FirstBytes(code);
  ASSERT_TRUE(handler.Hook());
  const auto hooked = FirstBytes(code);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));

  ASSERT_EQ(NO_ERROR, DetourTransactionBegin());
  const bool unhooked = handler.UnHook();
  const bool controlled = handler.IsKeyControlled(key);
  EXPECT_EQ(NO_ERROR, DetourTransactionAbort());
  EXPECT_FALSE(unhooked) << "UnHook reported success with every handler still attached";
  EXPECT_EQ(hooked, FirstBytes(code));
  EXPECT_TRUE(controlled) << "the record of a key whose close is still seen was dropped";
  EXPECT_EQ(L"rule", ReadValue(key, L"Name"));
  RegCloseKey(key);
  EXPECT_FALSE(handler.IsKeyControlled(key)) << "the close went unseen";

  EXPECT_TRUE(handler.UnHook());
  EXPECT_EQ(original, FirstBytes(code)) << "handlers left attached after the retried UnHook";
}

// The close underneath every registry close: once armed with a handle, it
// closes that handle for real and then runs a step before returning, where
// an open on another thread could run the moment the value is free.
using NtCloseFunction = LONG(NTAPI*)(HANDLE);
NtCloseFunction g_realNtClose = nullptr;
PVOID g_closeArmedFor = nullptr;
std::function<void()> g_afterRealClose;

LONG NTAPI SteppingNtClose(HANDLE handle) {
  const LONG status = g_realNtClose(handle);
  if (handle != nullptr && InterlockedCompareExchangePointer(&g_closeArmedFor, nullptr, handle) == handle) {
    g_afterRealClose();
  }
  return status;
}

// A key opened as a controlled key closes: an open handed the same handle
// value right after the real close answers as its own path says, during the
// close and after it.
TEST_F(ZNRegHookHandlerTest, AHandleValueReusedWhileAKeyClosesKeepsItsOwnPath) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, false);
  auto& handler = ZNRegHookHandler::Instance();
  ASSERT_TRUE(handler.Hook());
  g_realNtClose = NtdllFunction<NtCloseFunction>("NtClose");
  ASSERT_NE(g_realNtClose, nullptr);
  ScopedDetours stepping;
  ASSERT_TRUE(stepping.Attach({{"NtClose", &g_realNtClose, &SteppingNtClose}}));

  const struct {
    const wchar_t* reopened;
    const wchar_t* expected;
  } cases[] = {
      {L"\\Plain", L"plain"},  // never the closing key's rule
      {L"\\Ruled", L"rule"},   // its own record survives the close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.reopened));
    HKEY closing = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_READ, &closing));
    EXPECT_TRUE(handler.IsKeyControlled(closing));
    HKEY reopened = nullptr;
    std::wstring duringClose = L"(not reached)";
    g_afterRealClose = [&] {
      if (RegOpenKeyExW(HKEY_CURRENT_USER, (b + c.reopened).c_str(), 0, KEY_READ, &reopened) == ERROR_SUCCESS) {
        duringClose = ReadValue(reopened, L"Name");
      }
    };
    InterlockedExchangePointer(&g_closeArmedFor, closing);
    RegCloseKey(closing);
    InterlockedExchangePointer(&g_closeArmedFor, nullptr);
    const std::wstring afterClose = reopened != nullptr ? ReadValue(reopened, L"Name") : L"(not opened)";
    if (reopened != nullptr) RegCloseKey(reopened);
    EXPECT_EQ(closing, reopened) << "the handle value was not given out again at once: the case shows nothing";
    EXPECT_EQ(c.expected, duringClose);
    EXPECT_EQ(c.expected, afterClose);
  }
  stepping.Detach();
  g_afterRealClose = nullptr;
}

// The query underneath every registry query: a query of the marked name
// waits inside it until released, as a real query that loads a library
// waits for the loader lock.
using NtQueryValueKeyFunction = LONG(NTAPI*)(HANDLE, void*, int, PVOID, ULONG, PULONG);
struct CountedText {
  USHORT length;
  USHORT capacity;
  PWSTR text;
};
const wchar_t kHeldName[] = L"HeldInsideTheRealCall";
NtQueryValueKeyFunction g_realNtQueryValueKey = nullptr;
HANDLE g_heldInside = nullptr;
HANDLE g_release = nullptr;

LONG NTAPI HoldingNtQueryValueKey(HANDLE key, void* name, int kind, PVOID info, ULONG length, PULONG result) {
  const CountedText* text = static_cast<const CountedText*>(name);
  if (text != nullptr && text->text != nullptr && text->length == sizeof(kHeldName) - sizeof(wchar_t) &&
      memcmp(text->text, kHeldName, text->length) == 0) {
    SetEvent(g_heldInside);
    WaitForSingleObject(g_release, 60000);
  }
  return g_realNtQueryValueKey(key, name, kind, info, length, result);
}

// A call run on a thread of its own, joined at the latest when it goes.
class CallOnThread {
 public:
  explicit CallOnThread(std::function<void()> call) : call_(std::move(call)) {}
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;
  ~CallOnThread() { Join(); }
  void Start() { thread_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr); }
  HANDLE thread() const { return thread_; }
  void Join() {
    if (thread_ == nullptr) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(void* argument) {
    static_cast<CallOnThread*>(argument)->call_();
    return 0;
  }
  std::function<void()> call_;
  HANDLE thread_ = nullptr;
};

struct Query : CallOnThread {
  Query(HKEY k, const wchar_t* n) : CallOnThread([this] { value = ReadValue(key, name); }), key(k), name(n) {}
  ~Query() { Join(); }
  HKEY key;
  const wchar_t* name;
  std::wstring value;
};

QV_STARTS_THREADS("ZNRegHookHandlerTest.AQueryWaitingInTheRealCallHoldsUpNoOther",
                  "two queries run on threads of their own");
TEST_F(ZNRegHookHandlerTest, AQueryWaitingInTheRealCallHoldsUpNoOther) {
  const std::wstring path = base_.SubPath() + L"\\Q";
  CreateWithValue(path, kHeldName, L"held");
  CreateWithValue(path, L"Other", L"other");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyInfo({path, L"Other", L"rule", false});
  ASSERT_TRUE(handler.Hook());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));

  g_heldInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_realNtQueryValueKey = NtdllFunction<NtQueryValueKeyFunction>("NtQueryValueKey");
  ASSERT_NE(g_realNtQueryValueKey, nullptr);
  ScopedDetours holding;
  ASSERT_TRUE(holding.Attach({{"NtQueryValueKey", &g_realNtQueryValueKey, &HoldingNtQueryValueKey}}));

  DWORD otherWait = WAIT_FAILED;
  {
    Query held{key, kHeldName};
    Query other{key, L"Other"};
    held.Start();
    ASSERT_NE(held.thread(), nullptr);
    const DWORD insideWait = WaitForSingleObject(g_heldInside, 60000);
    if (insideWait == WAIT_OBJECT_0) {
      other.Start();
      if (other.thread() != nullptr) otherWait = WaitForSingleObject(other.thread(), 20000);
    }
    SetEvent(g_release);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), insideWait) << "the held query never reached the real call";
    if (other.thread() != nullptr) {
      other.Join();
      EXPECT_EQ(L"rule", other.value);
    }
  }
  holding.Detach();
  CloseHandle(g_heldInside);
  CloseHandle(g_release);
  RegCloseKey(key);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), otherWait)
      << "a query waited while another was inside the real registry call";
}

// The open underneath every registry open: an open of a path holding the
// marked name waits inside it until released, once armed.
struct ObjectAttributes {
  ULONG length;
  HANDLE root;
  const CountedText* name;
};
using NtOpenKeyExFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, const ObjectAttributes*, ULONG);
using NtOpenKeyFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, const ObjectAttributes*);
const wchar_t kHeldOpen[] = L"HeldInsideTheOpen";
NtOpenKeyExFunction g_realNtOpenKeyEx = nullptr;
NtOpenKeyFunction g_realNtOpenKey = nullptr;
LONG g_openArmed = 0;

void HoldIfMarked(const ObjectAttributes* attributes) {
  if (attributes == nullptr || attributes->name == nullptr || attributes->name->text == nullptr) {
    return;
  }
  const std::wstring name(attributes->name->text, attributes->name->length / sizeof(wchar_t));
  if (name.find(kHeldOpen) == std::wstring::npos) return;
  if (InterlockedExchange(&g_openArmed, 0) == 0) return;
  SetEvent(g_heldInside);
  WaitForSingleObject(g_release, 60000);
}

LONG NTAPI HoldingNtOpenKeyEx(PHANDLE key, ACCESS_MASK access, const ObjectAttributes* attributes,
                              ULONG options) {
  HoldIfMarked(attributes);
  return g_realNtOpenKeyEx(key, access, attributes, options);
}

LONG NTAPI HoldingNtOpenKey(PHANDLE key, ACCESS_MASK access, const ObjectAttributes* attributes) {
  HoldIfMarked(attributes);
  return g_realNtOpenKey(key, access, attributes);
}

struct Open : CallOnThread {
  explicit Open(const std::wstring& p)
      : CallOnThread([this] { result = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key); }),
        path(p) {}
  ~Open() { Join(); }
  std::wstring path;
  HKEY key = nullptr;
  LONG result = -1;
};

QV_STARTS_THREADS("ZNRegHookHandlerTest.AnOpenUnderWayAtUnHookLeavesNoKeyControlled",
                  "the open runs on a thread of its own while UnHook runs");
TEST_F(ZNRegHookHandlerTest, AnOpenUnderWayAtUnHookLeavesNoKeyControlled) {
  const std::wstring path = base_.SubPath() + L"\\" + kHeldOpen;
  CreateWithValue(path, L"Name", L"stored");
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyInfo({path, L"Name", L"rule", false});
  ASSERT_TRUE(handler.Hook());
  g_heldInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_realNtOpenKeyEx = NtdllFunction<NtOpenKeyExFunction>("NtOpenKeyEx");  // not on every system
  g_realNtOpenKey = NtdllFunction<NtOpenKeyFunction>("NtOpenKey");
  ASSERT_NE(g_realNtOpenKey, nullptr);
  ScopedDetours holding;
  ASSERT_TRUE(holding.Attach({{"NtOpenKey", &g_realNtOpenKey, &HoldingNtOpenKey},
                                          {"NtOpenKeyEx", &g_realNtOpenKeyEx, &HoldingNtOpenKeyEx}}));

  HKEY opened = nullptr;
  bool controlledAfterUnHook = false;
  {
    Open open(path);
    InterlockedExchange(&g_openArmed, 1);
    open.Start();
    ASSERT_NE(open.thread(), nullptr);
    const DWORD insideWait = WaitForSingleObject(g_heldInside, 60000);
    EXPECT_TRUE(handler.UnHook());  // the open is inside the real call meanwhile
    SetEvent(g_release);
    open.Join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), insideWait)
        << "the open never reached the real call";
    EXPECT_EQ(ERROR_SUCCESS, open.result);
    opened = open.key;
    controlledAfterUnHook = opened != nullptr && handler.IsKeyControlled(opened);
  }
  holding.Detach();
  CloseHandle(g_heldInside);
  CloseHandle(g_release);
  if (opened != nullptr) RegCloseKey(opened);  // unseen: nothing is hooked
  EXPECT_FALSE(controlledAfterUnHook)
      << "a key whose open was under way at UnHook stays controlled, and its close is never seen";
}

// The second call runs on a thread of its own, started from inside the first
// between two of its functions; the first goes on once the second has ended
// or waits for it.
struct SecondCall : CallOnThread {
  explicit SecondCall(bool hook)
      : CallOnThread([this] {
          result = this->hook ? ZNRegHookHandler::Instance().Hook() : ZNRegHookHandler::Instance().UnHook();
        }),
        hook(hook) {}
  ~SecondCall() { Join(); }
  bool hook;
  bool result = false;
};

// A Hook and an UnHook on two threads at once take turns: the one that came
// second finds every function as the first left it and leaves all of them
// attached (Hook) or none (UnHook), with opens recorded and closes seen
// exactly while they are.
QV_STARTS_THREADS("ZNRegHookHandlerTest.HookAndUnHookOnTwoThreadsTakeTurns",
                  "the second call runs on a thread of its own");
TEST_F(ZNRegHookHandlerTest, HookAndUnHookOnTwoThreadsTakeTurns) {
  const std::wstring path = base_.SubPath() + L"\\Ruled";
  PlantRuled(path, false);
  auto& handler = ZNRegHookHandler::Instance();
  const auto code = FunctionCode();
  const auto original = FirstBytes(code);
  ASSERT_TRUE(handler.Hook());
  const auto hooked = FirstBytes(code);
  ASSERT_TRUE(handler.UnHook());
  const struct {
    const char* name;
    bool hookFirst;
  } rows[] = {{"an UnHook during a Hook", true}, {"a Hook during an UnHook", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.hookFirst) {
      ASSERT_TRUE(handler.Hook());
    }
    SecondCall second(!row.hookFirst);
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LONG steps = 0;
    DWORD secondSeen = WAIT_FAILED;
    // After the third function went in or out, before the first call notes it.
    ZNRegHookHandler::SetStateStepsForTesting(
        [&] {
          if (InterlockedIncrement(&steps) != 3) return;
          second.Start();
          if (second.thread() == nullptr) return;
          HANDLE either[] = {waiting, second.thread()};
          secondSeen = WaitForMultipleObjects(2, either, FALSE, 60000);
        },
        [&] { SetEvent(waiting); });
    const bool first = row.hookFirst ? handler.Hook() : handler.UnHook();
    second.Join();
    ZNRegHookHandler::SetStateStepsForTesting(nullptr, nullptr);
    CloseHandle(waiting);
    ASSERT_NE(static_cast<DWORD>(WAIT_FAILED), secondSeen) << "the second call was never started";
    EXPECT_NE(static_cast<DWORD>(WAIT_TIMEOUT), secondSeen) << "the second call neither waited nor ended";
    EXPECT_TRUE(first);
    EXPECT_TRUE(second.result);
    const bool hookedAtEnd = !row.hookFirst;
    EXPECT_EQ(hookedAtEnd ? hooked : original, FirstBytes(code))
        << "some functions left attached and others not, while both calls reported success";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(hookedAtEnd ? L"rule" : L"stored", ReadValue(key, L"Name"));
    RegCloseKey(key);
    EXPECT_FALSE(handler.IsKeyControlled(key)) << "a close went unseen";
    EXPECT_TRUE(handler.UnHook());
    EXPECT_EQ(original, FirstBytes(code));
  }
}

// Runs in a child process of its own: the instance ends (as at library
// unload) while its detach is refused, and every kind of handler left
// behind is called. Exits 0 when each passed its call to the real function,
// else with the number of the first step that did not.
void EndWithTheHandlersLeftAndCallThem(const std::wstring& b) {
  auto& handler = ZNRegHookHandler::Instance();
  const auto code = FunctionCode();
  if (!handler.Hook()) _exit(2);
  HKEY ruled = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_ALL_ACCESS, &ruled) != ERROR_SUCCESS ||
      !handler.IsKeyControlled(ruled)) {
    _exit(3);
  }
  if (DetourTransactionBegin() != NO_ERROR) _exit(4);
  handler.EndForTesting();  // this thread's open transaction refuses the detach
  DetourTransactionAbort();
  for (const auto& start : FirstBytes(code)) {
    if (start[0] != 0xE9) _exit(5);  // the handlers went: the case shows nothing
  }
  if (ReadValue(ruled, L"Name") != L"stored") _exit(6);
  if (WriteName(ruled) != ERROR_SUCCESS) _exit(7);
  HKEY redirected = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\From").c_str(), 0, KEY_READ, &redirected) !=
      ERROR_FILE_NOT_FOUND) {
    _exit(8);  // the redirect to Ruled is the instance's, gone with it
  }
  if (RegCloseKey(ruled) != ERROR_SUCCESS) _exit(9);
  if (RegQuery(b + L"\\Ruled", L"Name").find("written") == std::string::npos) _exit(10);
  RegDeleteTreeW(HKEY_CURRENT_USER, b.c_str());
  _exit(0);
}

TEST_F(ZNRegHookHandlerTest, HandlersLeftByAnEndThatCannotDetachPassEveryCallThrough) {
  // The child runs this body again from the top, with a key of its own.
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, true);
  ZNRegHookHandler::Instance().AddModifyPathInfo({b + L"\\From", b + L"\\Ruled"});
  EXPECT_EXIT(EndWithTheHandlersLeftAndCallThem(b), ::testing::ExitedWithCode(0), "");
}

// Fails the first heap allocation this thread makes once armed, either at
// once or after the next registry query or open underneath a registry call
// returns.
using RtlAllocateHeapFunction = PVOID(NTAPI*)(PVOID, ULONG, SIZE_T);
RtlAllocateHeapFunction g_realRtlAllocateHeap = nullptr;
NtQueryValueKeyFunction g_realNtQueryValueKeyForAllocation = nullptr;
NtOpenKeyExFunction g_realNtOpenKeyExForAllocation = nullptr;
NtOpenKeyFunction g_realNtOpenKeyForAllocation = nullptr;
LONG g_failAllocationOf = 0;      // thread id
LONG g_armAfterSystemCallOf = 0;  // thread id
LONG g_failedAllocations = 0;

PVOID NTAPI FailingRtlAllocateHeap(PVOID heap, ULONG flags, SIZE_T size) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  if (g_failAllocationOf == self && InterlockedCompareExchange(&g_failAllocationOf, 0, self) == self) {
    InterlockedIncrement(&g_failedAllocations);
    return nullptr;
  }
  return g_realRtlAllocateHeap(heap, flags, size);
}

void ArmIfAfterSystemCall() {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  if (InterlockedCompareExchange(&g_armAfterSystemCallOf, 0, self) == self) {
    InterlockedExchange(&g_failAllocationOf, self);
  }
}

LONG NTAPI ArmingNtQueryValueKey(HANDLE key, void* name, int kind, PVOID info, ULONG length, PULONG result) {
  const LONG status = g_realNtQueryValueKeyForAllocation(key, name, kind, info, length, result);
  ArmIfAfterSystemCall();
  return status;
}

LONG NTAPI ArmingNtOpenKeyEx(PHANDLE key, ACCESS_MASK access, const ObjectAttributes* attributes, ULONG options) {
  const LONG status = g_realNtOpenKeyExForAllocation(key, access, attributes, options);
  ArmIfAfterSystemCall();
  return status;
}

LONG NTAPI ArmingNtOpenKey(PHANDLE key, ACCESS_MASK access, const ObjectAttributes* attributes) {
  const LONG status = g_realNtOpenKeyForAllocation(key, access, attributes);
  ArmIfAfterSystemCall();
  return status;
}

// A handler whose own work runs out of memory lets no exception out to its
// caller (C code): the call fails as the real one does for no memory, with
// no rule skipped (no write stored, no key handed out, no stored value
// given in place of a rule's).
TEST_F(ZNRegHookHandlerTest, AHandlerOutOfMemoryFailsItsCallAndLetsNoExceptionOut) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, true);
  auto& handler = ZNRegHookHandler::Instance();
  handler.AddModifyPathInfo({b + L"\\From", b + L"\\Ruled"});
  g_realRtlAllocateHeap = NtdllFunction<RtlAllocateHeapFunction>("RtlAllocateHeap");
  g_realNtQueryValueKeyForAllocation = NtdllFunction<NtQueryValueKeyFunction>("NtQueryValueKey");
  g_realNtOpenKeyExForAllocation = NtdllFunction<NtOpenKeyExFunction>("NtOpenKeyEx");  // not on every system
  g_realNtOpenKeyForAllocation = NtdllFunction<NtOpenKeyFunction>("NtOpenKey");
  ASSERT_NE(g_realRtlAllocateHeap, nullptr);
  ASSERT_NE(g_realNtQueryValueKeyForAllocation, nullptr);
  ASSERT_NE(g_realNtOpenKeyForAllocation, nullptr);
  ASSERT_TRUE(handler.Hook());
  HKEY ruled = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_ALL_ACCESS, &ruled));
  ScopedDetours failing;
  ASSERT_TRUE(failing.Attach(
      {{"NtQueryValueKey", &g_realNtQueryValueKeyForAllocation, &ArmingNtQueryValueKey},
       {"NtOpenKey", &g_realNtOpenKeyForAllocation, &ArmingNtOpenKey},
       {"NtOpenKeyEx", &g_realNtOpenKeyExForAllocation, &ArmingNtOpenKeyEx},
       {"RtlAllocateHeap", &g_realRtlAllocateHeap, &FailingRtlAllocateHeap}}));

  const std::wstring from = b + L"\\From";
  const std::wstring ruledPath = b + L"\\Ruled";
  RuledKeyCalls calls;
  const struct {
    const char* name;
    bool afterSystemCall;  // else from the handler's start
    std::function<LONG()> call;
  } rows[] = {
      {"an open's redirect", false, [&] { return calls.Open(from); }},
      {"an open's record", true, [&] { return calls.Open(ruledPath); }},
      {"a query's rule", true, [&] { return calls.Query(ruled); }},
      {"an ignored write", false, [&] { return WriteName(ruled); }},
  };
  struct Outcome {
    LONG result = -1;
    std::string escaped;
    LONG failed = 0;
    HKEY opened = nullptr;
  };
  std::vector<Outcome> outcomes;
  for (const auto& row : rows) {
    Outcome outcome;
    calls.opened = nullptr;
    const LONG before = g_failedAllocations;
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    InterlockedExchange(row.afterSystemCall ? &g_armAfterSystemCallOf : &g_failAllocationOf, self);
    try {
      outcome.result = row.call();
    } catch (const std::exception& e) {
      outcome.escaped = e.what();
    }
    InterlockedExchange(&g_armAfterSystemCallOf, 0);
    InterlockedExchange(&g_failAllocationOf, 0);
    outcome.failed = g_failedAllocations - before;
    outcome.opened = calls.opened;
    if (calls.opened != nullptr) RegCloseKey(calls.opened);
    outcomes.push_back(outcome);
  }
  failing.Detach();
  RegCloseKey(ruled);

  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(1, outcomes[i].failed) << "no allocation failed: the row shows nothing";
    EXPECT_EQ("", outcomes[i].escaped) << "an exception came out of the handler";
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, outcomes[i].result);
    EXPECT_EQ(nullptr, outcomes[i].opened) << "a failed open handed out a key";
  }
  EXPECT_NE(std::string::npos, RegQuery(ruledPath, L"Name").find("stored")) << "an ignored write was stored";
}

// The full form of the attributes an open underneath takes.
struct FullObjectAttributes {
  ULONG length;
  HANDLE root;
  const CountedText* name;
  ULONG attributes;
  PVOID securityDescriptor;
  PVOID securityQuality;
};

// A controlled key closed past RegCloseKey, its handle value then handed to
// another key by an open the hook does not see (the system's own opens): the
// new key answers and takes writes as its own path says, not with the
// closed key's rule.
TEST_F(ZNRegHookHandlerTest, AKeyClosedUnseenGivesNoRuleToAKeyOpenedPastTheHook) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, true);
  auto& handler = ZNRegHookHandler::Instance();
  using OpenFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, const FullObjectAttributes*);
  using OpenExFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, const FullObjectAttributes*, ULONG);
  static const NtCloseFunction ntClose = NtdllFunction<NtCloseFunction>("NtClose");
  static const OpenFunction ntOpenKey = NtdllFunction<OpenFunction>("NtOpenKey");
  static const OpenExFunction ntOpenKeyEx = NtdllFunction<OpenExFunction>("NtOpenKeyEx");
  ASSERT_NE(ntClose, nullptr);
  ASSERT_NE(ntOpenKey, nullptr);
  const struct {
    const char* name;
    OpenExFunction openEx;  // else NtOpenKey
  } opens[] = {{"NtOpenKey", nullptr}, {"NtOpenKeyEx", ntOpenKeyEx}};
  ASSERT_TRUE(handler.Hook());
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, b.c_str(), 0, KEY_READ, &parent));
  wchar_t plainName[] = L"Plain";
  const CountedText name = {sizeof(plainName) - sizeof(wchar_t), sizeof(plainName), plainName};
  const FullObjectAttributes attributes = {sizeof(FullObjectAttributes), parent, &name, 0x40 /* case-insensitive */,
                                           nullptr, nullptr};
  for (const auto& o : opens) {
    SCOPED_TRACE(o.name);
    if (std::string(o.name) == "NtOpenKeyEx" && ntOpenKeyEx == nullptr) continue;
    HKEY ruled = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (b + L"\\Ruled").c_str(), 0, KEY_READ, &ruled));
    ASSERT_TRUE(handler.IsKeyControlled(ruled));
    ntClose(ruled);
    std::vector<HANDLE> opened;
    HKEY reused = nullptr;
    for (int i = 0; i < 8 && reused == nullptr; ++i) {
      HANDLE k = nullptr;
      const LONG status = o.openEx != nullptr ? o.openEx(&k, KEY_ALL_ACCESS, &attributes, 0)
                                              : ntOpenKey(&k, KEY_ALL_ACCESS, &attributes);
      ASSERT_EQ(0, status);
      opened.push_back(k);
      if (k == ruled) reused = static_cast<HKEY>(k);
    }
    const LONG written = reused == nullptr ? -1 : WriteName(reused);
    const std::wstring seen = reused == nullptr ? L"(not reused)" : ReadValue(reused, L"Name");
    const bool controlledAfter = reused != nullptr && handler.IsKeyControlled(reused);
    for (HANDLE k : opened) ntClose(k);
    ASSERT_NE(reused, nullptr) << "the handle value was not given out again: the case shows nothing";
    EXPECT_EQ(ERROR_SUCCESS, written);
    EXPECT_EQ(L"written", seen) << "the rule of the key closed unseen answered for the new key";
    EXPECT_FALSE(controlledAfter) << "the stale record was kept";
    // The plain value back for the next row.
    CreateWithValue(b + L"\\Plain", L"Name", L"plain");
  }
  RegCloseKey(parent);
}

// The name query underneath a record's check: once armed for a thread, its
// next asks for a key's name are answered as the system answers when it has
// no memory left, and other threads and other questions go through.
using NtQueryKeyFunction = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
NtQueryKeyFunction g_realNtQueryKey = nullptr;
LONG g_nameQueryFailsFor = 0;  // thread id
LONG g_nameQueriesFailed = 0;

LONG NTAPI ShortOfMemoryNtQueryKey(HANDLE key, int kind, PVOID info, ULONG length, PULONG result) {
  const int kKeyNameInformation = 3;
  if (kind == kKeyNameInformation && g_nameQueryFailsFor == static_cast<LONG>(GetCurrentThreadId())) {
    InterlockedIncrement(&g_nameQueriesFailed);
    return static_cast<LONG>(0xC000009A);  // insufficient resources
  }
  return g_realNtQueryKey(key, kind, info, length, result);
}

// The system short of memory when a handler asks a key's name: the call
// fails as for our own allocations, no rule is skipped (no key handed out
// unchecked, no ignored write stored, no stored value in place of a rule's),
// and a key already recorded keeps its rule once memory is back.
TEST_F(ZNRegHookHandlerTest, AKeyNameTheSystemCannotGiveFailsTheCallAndKeepsTheRule) {
  const std::wstring b = base_.SubPath();
  PlantRuledAndPlain(b, true);
  auto& handler = ZNRegHookHandler::Instance();
  g_realNtQueryKey = NtdllFunction<NtQueryKeyFunction>("NtQueryKey");
  ASSERT_NE(g_realNtQueryKey, nullptr);
  ASSERT_TRUE(handler.Hook());
  const std::wstring ruledPath = b + L"\\Ruled";
  HKEY ruled = nullptr;  // each row's own, recorded with memory to spare
  ScopedDetours shortOfMemory;
  ASSERT_TRUE(shortOfMemory.Attach({{"NtQueryKey", &g_realNtQueryKey, &ShortOfMemoryNtQueryKey}}));

  RuledKeyCalls calls;
  const struct {
    const char* name;
    std::function<LONG()> call;
  } rows[] = {
      {"an open", [&] { return calls.Open(ruledPath); }},
      {"a query", [&] { return calls.Query(ruled); }},
      {"an ignored write", [&] { return WriteName(ruled); }},
  };
  struct Outcome {
    LONG result = -1;
    LONG failed = 0;
    HKEY opened = nullptr;
    bool openedControlled = false;
    bool ruledControlled = false;
    std::wstring ruledSeen;
  };
  std::vector<Outcome> outcomes;
  for (const auto& row : rows) {
    Outcome outcome;
    calls.opened = nullptr;
    ruled = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ruledPath.c_str(), 0, KEY_ALL_ACCESS, &ruled) != ERROR_SUCCESS) break;
    const LONG before = g_nameQueriesFailed;
    InterlockedExchange(&g_nameQueryFailsFor, static_cast<LONG>(GetCurrentThreadId()));
    outcome.result = row.call();
    InterlockedExchange(&g_nameQueryFailsFor, 0);
    outcome.failed = g_nameQueriesFailed - before;
    outcome.opened = calls.opened;
    if (calls.opened != nullptr) {
      ReadValue(calls.opened, L"Name");  // its record checked with memory back
      outcome.openedControlled = handler.IsKeyControlled(calls.opened);
      RegCloseKey(calls.opened);
    }
    outcome.ruledControlled = handler.IsKeyControlled(ruled);
    outcome.ruledSeen = ReadValue(ruled, L"Name");
    RegCloseKey(ruled);
    outcomes.push_back(outcome);
  }
  shortOfMemory.Detach();
  ASSERT_EQ(std::size(rows), outcomes.size()) << "the key under the rule could not be opened";

  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_NE(0, outcomes[i].failed) << "no name query failed: the row shows nothing";
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, outcomes[i].result);
    EXPECT_EQ(nullptr, outcomes[i].opened) << "an open under a rule handed out a key it could not check, "
                                           << (outcomes[i].openedControlled ? "still" : "no longer")
                                           << " controlled";
    EXPECT_TRUE(outcomes[i].ruledControlled) << "a key still open lost its rule";
    EXPECT_EQ(L"rule", outcomes[i].ruledSeen);
  }
  EXPECT_NE(std::string::npos, RegQuery(ruledPath, L"Name").find("stored")) << "an ignored write was stored";
}

// Keys whose handles cannot read (a write-only open), opened in the other
// registry view, or whose full names outgrow a first guess at their length
// keep their rules.
TEST_F(ZNRegHookHandlerTest, WriteOnlyViewedAndLongNamedKeysKeepTheirRules) {
  std::wstring deep = base_.SubPath();
  for (int i = 0; i < 6; ++i) deep += L"\\" + std::wstring(200, L'x');  // a name of over 2 KiB
  const struct {
    const char* name;
    std::wstring path;
    REGSAM sam;
  } rows[] = {
      {"write only", base_.SubPath() + L"\\WriteOnly", KEY_SET_VALUE},
      {"write, 32-bit view", base_.SubPath() + L"\\View32", KEY_WRITE | KEY_WOW64_32KEY},
      {"write, 64-bit view", base_.SubPath() + L"\\View64", KEY_WRITE | KEY_WOW64_64KEY},
      {"long name", deep, KEY_ALL_ACCESS},
  };
  auto& handler = ZNRegHookHandler::Instance();
  for (const auto& row : rows) PlantRuled(row.path, true);
  ASSERT_TRUE(handler.Hook());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, row.path.c_str(), 0, row.sam, &key));
    EXPECT_EQ(ERROR_SUCCESS, WriteName(key));
    EXPECT_TRUE(handler.IsKeyControlled(key));
    RegCloseKey(key);
    EXPECT_NE(std::string::npos, RegQuery(row.path, L"Name").find("stored")) << "an ignored write was stored";
  }
}

}  // namespace
}  // namespace ZnLib

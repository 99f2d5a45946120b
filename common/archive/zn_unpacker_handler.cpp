/*
 * Runs one unpacker's Load and Extract on a worker thread, then works out where the installed
 * program lies and what arguments it takes. Start creates the thread, ThreadMain turns its
 * argument back into the handler, and Run does the work. Run writes result_ and the three strings
 * without a lock, so callers read them after Wait has returned.
 */
#include "common/archive/zn_unpacker_handler.h"

#include <exception>

#include "common/archive/zn_sfx_install.h"
#include "common/archive/zn_unpacker.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_thread.h"

namespace ZnLib {

ZNUnpackerHandler::ZNUnpackerHandler(ZNUnpacker* unpacker, const std::wstring& target,
                                     bool volumes)
    : unpacker_(unpacker), target_(target), result_(false), volumes_(volumes) {}

ZNUnpackerHandler::~ZNUnpackerHandler() {
  // The worker uses the unpacker: it must end before the unpacker goes.
  if (thread_) {
    if (thread_->IsRunning() && unpacker_) unpacker_->Cancel();
    thread_->Join();
  }
  unpacker_.reset();
}

bool ZNUnpackerHandler::Start() {
  // thread_ stays set after a run has ended, so one handler serves one extraction and a second
  // call returns false.
  if (thread_) return false;
  thread_.reset(new ZNThread(&ZNUnpackerHandler::ThreadMain, this));
  return thread_->Start();
}

void ZNUnpackerHandler::Wait() {
  if (thread_) thread_->Join();
}

bool ZNUnpackerHandler::IsRunning() const { return thread_ && thread_->IsRunning(); }

void* ZNUnpackerHandler::Handle() const { return thread_ ? static_cast<void*>(*thread_) : nullptr; }

void ZNUnpackerHandler::Cancel() {
  if (unpacker_) unpacker_->Cancel();
}

void ZNUnpackerHandler::ThreadMain(void* self) { static_cast<ZNUnpackerHandler*>(self)->Run(); }

void ZNUnpackerHandler::Run() {
  try {
    if (!unpacker_) return;
    result_ = unpacker_->Load(volumes_) && unpacker_->Extract(target_);
    // The cast gives null for an unpacker that is no installer; the setup strings then stay empty.
    ZNSfxInstall* installer = dynamic_cast<ZNSfxInstall*>(unpacker_.get());
    if (result_ && installer != nullptr) {
      // Without a sub folder the package was installed into the target
      // itself, so that is where its program lives.
      setupDir_ = target_;
      if (installer->HasGameMetaData(L"znfolder")) {
        const std::wstring folder = installer->GetGameMetaData(L"znfolder");
        if (!folder.empty()) setupDir_ = ZNFileName::JoinFileName(target_, folder);
      }
      // Joined to setupDir_, so this must come after the znfolder step has settled it.
      if (installer->HasGameMetaData(L"znexe")) {
        exePath_ = ZNFileName::JoinFileName(setupDir_, installer->GetGameMetaData(L"znexe"));
      }
      if (installer->HasGameMetaData(L"znargs")) param_ = installer->GetGameMetaData(L"znargs");
    }
  } catch (const std::exception& error) {
    ZN_LOG_ERROR(L"ZNUnpackerHandler: extraction ended by an exception: " << error.what());
    // The metadata reads above can throw after result_ was already set to true.
    result_ = false;
  } catch (...) {
    ZN_LOG_ERROR(L"ZNUnpackerHandler: extraction ended by an unknown exception");
    result_ = false;
  }
}

}  // namespace ZnLib

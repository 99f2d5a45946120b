/*
 * Lets a controlling thread steer a worker that polls: a worker sees a pause, rate or cancel only
 * when it next calls the matching check.
 */
#include "common/archive/zn_compress_progress.h"

namespace ZnLib {

ZNCompressProgress::ZNCompressProgress() : rate_(INFINITE), cancel_(false) {
  gate_.Create(true, true);
}

ZNCompressProgress::~ZNCompressProgress() = default;

void ZNCompressProgress::Pause(bool pause) {
  if (pause) {
    gate_.Reset();
  } else {
    gate_.Set();
  }
}

bool ZNCompressProgress::CheckCancel() const { return cancel_.load(); }

void ZNCompressProgress::CheckPause() { gate_.Lock(); }

int ZNCompressProgress::CheckRate() {
  // Read once, so a concurrent SetRate cannot slip INFINITE past the test into Sleep, which would
  // then never return.
  const unsigned rate = rate_.load();
  if (rate != INFINITE) ::Sleep(rate);
  return 0;
}

// A zero timeout polls without blocking; a failed wait also reads as paused.
bool ZNCompressProgress::IsPause() { return gate_.TimeLock(0) != WAIT_OBJECT_0; }

void ZNCompressProgress::SetRate(unsigned ms) { rate_.store(ms); }

unsigned ZNCompressProgress::GetRate() const { return rate_.load(); }

double ZNCompressProgress::Ratio(unsigned long long part, unsigned long long whole) {
  if (whole == 0) return 100.0;
  // Converting before multiplying keeps large counts from overflowing 64 bits; nothing is clamped,
  // so 3 of 2 gives 150.
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

void ZNCompressProgress::SetCancel(bool cancel) { cancel_.store(cancel); }

}  // namespace ZnLib

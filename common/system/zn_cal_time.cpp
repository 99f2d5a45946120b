/*
 * The start reading is the last step of the constructor and the end reading the first step of the
 * destructor, so neither copying the name nor formatting and writing the line counts as measured
 * time. The level is looked at only on destruction.
 */
#include "common/system/zn_cal_time.h"

#include <windows.h>

#include <stdio.h>

#include <iostream>

namespace ZnLib {

namespace {

const size_t kLineCapacity = 1000;  // characters, terminator included

double ReadCounter() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart);
}

// The line for `name` and `seconds`, cut to the buffer the line always had.
std::wstring FormatLine(const std::wstring& name, double seconds) {
  wchar_t tail[128] = {0};
  // The limit of 127 keeps the last zero of the buffer as terminator; a longer text gives a
  // negative length.
  const int tailLength = _snwprintf(tail, 127, L" used %f s.\n", seconds);
  if (tailLength < 0) return std::wstring();
  // For 0.5 s the tail has 18 characters, which leaves 1000 - 1 - 18 = 981 for the name.
  const size_t room = kLineCapacity - 1 - static_cast<size_t>(tailLength);
  return name.substr(0, room) + tail;
}

}  // namespace

ZNCalTime::ZNCalTime(const std::wstring& name) : level_(0), name_(name), frequency_(0), start_(0), end_(0) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  frequency_ = static_cast<double>(frequency.QuadPart);
  start_ = ReadCounter();
}

ZNCalTime::~ZNCalTime() {
  end_ = ReadCounter();
  if (level_ != 0 && level_ != 2) return;
  const double seconds = frequency_ > 0 ? (end_ - start_) / frequency_ : 0.0;
  const std::wstring line = FormatLine(name_, seconds);
  if (level_ == 0) {
    OutputDebugStringW(line.c_str());
  } else {
    std::wcout << line << std::endl;
  }
}

}  // namespace ZnLib

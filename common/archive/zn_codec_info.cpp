/*
 * Sets up a codec table entry, zero-filling the name before anything is copied.
 */
#include "common/archive/zn_codec_info.h"

#include <cwchar>

namespace ZnLib {

ZNCodecInfo::ZNCodecInfo() : encoderCreator(nullptr), decoderCreator(nullptr), name{} {}

ZNCodecInfo::ZNCodecInfo(Creator encoder, Creator decoder, const wchar_t* text)
    : encoderCreator(encoder), decoderCreator(decoder), name{} {
  // 31 characters plus the terminator fit; 32 leave the name empty.
  if (text != nullptr && std::wcslen(text) < MAX_CODEC_NAME_LEN) std::wcscpy(name, text);
}

}  // namespace ZnLib

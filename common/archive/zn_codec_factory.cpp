/*
 * Turns a codec type number into a new encoder or decoder. CreateEncoder and CreateDecoder settle
 * the store and solid types themselves, then Lookup picks a creator function from a process-wide
 * table that RegisterEncoder can change. One mutex guards the slots, and a creator runs after it
 * is released.
 */
#include "common/archive/zn_codec_factory.h"

#include <mutex>

#include "common/archive/ui_raw_converter.h"
#include "common/archive/zn_lzma_decoder.h"
#include "common/archive/zn_lzma_encoder.h"
#include "common/archive/zn_zip_decoder.h"
#include "common/archive/zn_zip_encoder.h"

namespace ZnLib {

namespace {

template <class Codec>
std::shared_ptr<ZNCompressConverter> Make(const void* param) {
  return std::make_shared<Codec>(param);
}

struct Table {
  std::mutex lock;
  const ZNCodecInfo* slots[ZNCodecFactory::TABLE_SIZE] = {};
  ZNCodecInfo zip{Make<ZNZipEncoder>, Make<ZNZipDecoder>, L"ZIP"};
  ZNCodecInfo lzma{Make<ZNLzmaEncoder>, Make<ZNLzmaDecoder>, L"LZMA"};
  Table() {
    slots[ZN_CODEC_ZIP] = &zip;
    slots[ZN_CODEC_LZMA] = &lzma;
  }
};

// Function-static, so its first use fills it once under the language's guard.
Table& GetTable() {
  static Table table;
  return table;
}

ZNCodecInfo::Creator Lookup(unsigned type, bool encoder) {
  if (type >= ZNCodecFactory::TABLE_SIZE) return nullptr;
  Table& table = GetTable();
  // The creator pointer is copied out while the lock is held, so info is not read after a
  // concurrent RegisterEncoder replaces it.
  std::lock_guard<std::mutex> hold(table.lock);
  const ZNCodecInfo* info = table.slots[type];
  if (info == nullptr) return nullptr;
  return encoder ? info->encoderCreator : info->decoderCreator;
}

}  // namespace

std::shared_ptr<ZNCompressConverter> ZNCodecFactory::CreateEncoder(unsigned type,
                                                                   const void* param) {
  if (type == ZN_CODEC_STORE) return std::make_shared<UIRawConverter>();
  if (type == ZN_CODEC_SOLID_LZMA) return nullptr;
  const ZNCodecInfo::Creator creator = Lookup(type, true);
  return creator ? creator(param) : nullptr;
}

std::shared_ptr<ZNCompressConverter> ZNCodecFactory::CreateDecoder(unsigned type,
                                                                   const void* param) {
  if (type == ZN_CODEC_STORE) return std::make_shared<UIRawConverter>();
  // Solid streams use slot 2, so a codec registered for type 2 decodes them too, while slot 3 is
  // not consulted.
  if (type == ZN_CODEC_SOLID_LZMA) type = ZN_CODEC_LZMA;
  const ZNCodecInfo::Creator creator = Lookup(type, false);
  return creator ? creator(param) : nullptr;
}

bool ZNCodecFactory::RegisterEncoder(unsigned type, const ZNCodecInfo* info) {
  if (type >= TABLE_SIZE) return false;
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  // Replaces whatever was there, built-ins included; null on slot 1 leaves it empty and does not
  // bring zip back.
  table.slots[type] = info;
  return true;
}

}  // namespace ZnLib

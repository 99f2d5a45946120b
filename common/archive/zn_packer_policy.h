#ifndef COMMON_ARCHIVE_ZN_PACKER_POLICY_H_
#define COMMON_ARCHIVE_ZN_PACKER_POLICY_H_

#include "common/archive/zn_compress_code_type.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNTocNode;

// Decides, for each entry a packer finds while loading a folder, whether it
// goes into the archive and with which codec. The base keeps everything.
class ZN_API ZNPackerPolicy {
 public:
  explicit ZNPackerPolicy(ZNCompressCodeType codec = ZN_CODEC_ZIP) : codec_(codec) {}
  virtual ~ZNPackerPolicy() = default;

  virtual void SetDefaultCodec(ZNCompressCodeType codec) { codec_ = codec; }
  virtual ZNCompressCodeType GetDefaultCodec() const { return codec_; }
  // May change the node (its codec above all); skip drops it, and for a
  // folder everything below it.
  virtual void applyPolicy(ZNTocNode& /*node*/, bool& skip) { skip = false; }

 private:
  ZNCompressCodeType codec_;
};

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_PACKER_POLICY_H_

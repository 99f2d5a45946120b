#ifndef COMMON_FOUNDATION_ZN_MD5_H_
#define COMMON_FOUNDATION_ZN_MD5_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Incremental MD5 digest. Input may come in pieces of any size and at any
// alignment; the result is the digest of the concatenation.
//
//   ZNMD5 md5;
//   md5.Init();
//   md5.Update(data, size);
//   md5.Finish();
//   memcpy(out, md5.GetValue(), 16);
//
// One object serves one thread. Init must precede the first Update; it may be
// called again to start a new digest.
class ZN_API ZNMD5 {
 public:
  ZNMD5();
  ~ZNMD5();
  ZNMD5(const ZNMD5&) = delete;
  ZNMD5& operator=(const ZNMD5&) = delete;

  void Init();
  void Update(const unsigned char* data, unsigned length);
  void Finish();
  // The 16 digest bytes; meaningful after Finish, valid while the object lives.
  const unsigned char* GetValue() const;

 private:
  struct TContext;
  TContext* context_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_MD5_H_

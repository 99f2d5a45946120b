/*
 * Gives the C++ page cipher C linkage by forwarding each call with its int sizes converted to
 * size_t.
 */
#include "common/foundation/internal/zn_page_cipher_bridge.h"

#include "common/foundation/internal/zn_page_cipher.h"

extern "C" void znPageCipherDeriveKey(const void* keyText, int length, unsigned char key[16]) {
  // A negative length counts as zero; keyText is then not read and the key comes from the padding
  // alone.
  ZnLib::internal::PageCipherDeriveKey(keyText, length > 0 ? static_cast<size_t>(length) : 0, key);
}

extern "C" void znPageCipherEncryptPage(unsigned page, const unsigned char key[16],
                                        unsigned char* data, int pageSize) {
  ZnLib::internal::PageCipherEncryptPage(page, key, data, static_cast<size_t>(pageSize));
}

extern "C" void znPageCipherDecryptPage(unsigned page, const unsigned char key[16],
                                        unsigned char* data, int pageSize) {
  ZnLib::internal::PageCipherDecryptPage(page, key, data, static_cast<size_t>(pageSize));
}

#ifndef COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_BRIDGE_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_BRIDGE_H_

/* The page cipher as seen from the SQLite engine's C translation unit. */

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte database key of a key text of length bytes. */
void znPageCipherDeriveKey(const void* keyText, int length, unsigned char key[16]);
/* In place; page is SQLite's 1-based page number. */
void znPageCipherEncryptPage(unsigned page, const unsigned char key[16], unsigned char* data,
                             int pageSize);
void znPageCipherDecryptPage(unsigned page, const unsigned char key[16], unsigned char* data,
                             int pageSize);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_FOUNDATION_INTERNAL_ZN_PAGE_CIPHER_BRIDGE_H_ */

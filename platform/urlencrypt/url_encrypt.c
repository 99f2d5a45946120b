/* Our stand-in of the outside URL-transforming library, loaded by name at run
   time. It gives the four entry points with the calling rules the wrapper
   relies on; its transform is our own: reversible and key-dependent, and
   nothing more. It is no cipher and protects nothing.

   Texts: the part after the first '?' (the whole text when there is none)
   becomes four lower-case hexadecimal digits per UTF-16 unit, each unit
   XORed with a key stream; the part up to the '?' stays as it is, so an
   encoded address still reaches its host and path. Data: two digits per
   byte, XORed with the key stream's low byte. Output buffers come from
   malloc and the caller frees them with free.

   Built three ways: whole, with STANDIN_NO_ENCODE lacking "Encode", and with
   STANDIN_NO_DECODE_DATA lacking "DecodeData". */
#include <stdlib.h>
#include <wchar.h>

#define EXPORT __declspec(dllexport)

enum { kEncode, kDecode, kEncodeData, kDecodeData, kCalls };
static volatile long g_calls[kCalls];

static unsigned KeyStream(int key, size_t index) {
  return ((unsigned)key + 1u) * 0x9E37u + (unsigned)index * 0x3B9u;
}

static int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

static const wchar_t kDigits[] = L"0123456789abcdef";

/* The offset where the transformed part starts. */
static size_t Head(const wchar_t* text) {
  const wchar_t* mark = wcschr(text, L'?');
  return mark ? (size_t)(mark - text) + 1 : 0;
}

static wchar_t* NewText(size_t length) {
  wchar_t* out = (wchar_t*)malloc((length + 1) * sizeof(wchar_t));
  if (out) out[length] = 0;
  return out;
}

static int Done(wchar_t* text, size_t length, wchar_t** out, int* outLength) {
  if (!text || length > 0x7FFFFFFF) {
    free(text);
    return 0;
  }
  *out = text;
  *outLength = (int)length;
  return 1;
}

#ifndef STANDIN_NO_ENCODE
EXPORT int Encode(const wchar_t* text, int key, wchar_t** out, int* outLength) {
  size_t head, length, i;
  wchar_t* result;
  g_calls[kEncode]++;
  if (!text || !out || !outLength) return 0;
  head = Head(text);
  length = wcslen(text);
  result = NewText(head + (length - head) * 4);
  if (!result) return 0;
  wmemcpy(result, text, head);
  for (i = head; i < length; ++i) {
    unsigned unit = ((unsigned)text[i] ^ KeyStream(key, i - head)) & 0xFFFFu;
    wchar_t* at = result + head + (i - head) * 4;
    at[0] = kDigits[unit >> 12];
    at[1] = kDigits[(unit >> 8) & 15];
    at[2] = kDigits[(unit >> 4) & 15];
    at[3] = kDigits[unit & 15];
  }
  return Done(result, head + (length - head) * 4, out, outLength);
}
#endif

EXPORT int Decode(const wchar_t* text, int key, wchar_t** out, int* outLength) {
  size_t head, length, count, i;
  wchar_t* result;
  g_calls[kDecode]++;
  if (!text || !out || !outLength) return 0;
  head = Head(text);
  length = wcslen(text);
  if ((length - head) % 4 != 0) return 0;
  count = (length - head) / 4;
  result = NewText(head + count);
  if (!result) return 0;
  wmemcpy(result, text, head);
  for (i = 0; i < count; ++i) {
    unsigned unit = 0;
    int k;
    for (k = 0; k < 4; ++k) {
      int digit = HexValue(text[head + i * 4 + k]);
      if (digit < 0) {
        free(result);
        return 0;
      }
      unit = unit * 16 + (unsigned)digit;
    }
    result[head + i] = (wchar_t)((unit ^ KeyStream(key, i)) & 0xFFFFu);
  }
  return Done(result, head + count, out, outLength);
}

EXPORT int EncodeData(const unsigned char* data, int count, int key, wchar_t** out,
                      int* outLength) {
  wchar_t* result;
  int i;
  g_calls[kEncodeData]++;
  if ((!data && count != 0) || count < 0 || count > 0x3FFFFFFF || !out || !outLength) return 0;
  result = NewText((size_t)count * 2);
  if (!result) return 0;
  for (i = 0; i < count; ++i) {
    unsigned byte = (data[i] ^ KeyStream(key, (size_t)i)) & 0xFFu;
    result[i * 2] = kDigits[byte >> 4];
    result[i * 2 + 1] = kDigits[byte & 15];
  }
  return Done(result, (size_t)count * 2, out, outLength);
}

#ifndef STANDIN_NO_DECODE_DATA
EXPORT int DecodeData(int one, const unsigned char* data, int count, int key, unsigned char** out,
                      int* outCount) {
  unsigned char* result;
  int i;
  g_calls[kDecodeData]++;
  if (one != 1 || !data || count <= 0 || count % 2 != 0 || !out || !outCount) return 0;
  result = (unsigned char*)malloc((size_t)count / 2);
  if (!result) return 0;
  for (i = 0; i < count / 2; ++i) {
    int high = HexValue(data[i * 2]), low = HexValue(data[i * 2 + 1]);
    if (high < 0 || low < 0) {
      free(result);
      return 0;
    }
    result[i] = (unsigned char)(((unsigned)(high * 16 + low) ^ KeyStream(key, (size_t)i)) & 0xFFu);
  }
  *out = result;
  *outCount = count / 2;
  return 1;
}
#endif

/* For the tests: how often an entry point was called (0 Encode, 1 Decode,
   2 EncodeData, 3 DecodeData). */
EXPORT int StandIn_Calls(int which) {
  return which >= 0 && which < kCalls ? (int)g_calls[which] : -1;
}

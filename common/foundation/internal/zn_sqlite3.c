/*
 * SQLite for Common, with the database page cipher.
 *
 * The engine is the SQLite amalgamation, compiled here so that the key entry
 * points can reach the pager: attaching a key needs the page size, a rekey
 * rewrites every page in one write transaction. The cipher itself sits in a
 * VFS that wraps the platform's default one and enciphers whole pages on
 * their way to the disk:
 *
 *  - database file: a page written at a page-aligned offset is enciphered
 *    with the write key, a page read is deciphered with the read key; any
 *    shorter read (the change counter SQLite checks at the start of each read
 *    transaction) is served from the deciphered page. Before a key is attached
 *    everything passes through, so the header read inside sqlite3_open sees
 *    the file as it is: in the enciphered layout the page size stays legible.
 *  - rollback journal: page records are enciphered with the read key under
 *    their own page numbers, and their checksums are kept over the stored
 *    (enciphered) bytes, so a journal left by a crash plays back here and in
 *    other implementations of the scheme alike.
 *  - WAL files of keyed databases are refused (their frames would be plain).
 *
 * A database attached to a connection whose main database is keyed takes the
 * main database's keys, as the scheme's ATTACH without a KEY clause did. A key
 * of its own comes with the file name: ATTACH 'file:aux.db?key=text' (or
 * hexkey=...; an empty key=: plain), since SQLite reads the attached file's
 * schema before any statement could key it.
 *
 * Read key and write key differ only while a rekey runs: the file is still
 * enciphered with the old key (read key) while pages are rewritten with the
 * new one (write key).
 */

/* Engine options. Temporary tables and statement journals stay in memory
 * (unless PRAGMA temp_store asks for files), so no page of a keyed database
 * reaches a temporary file in plain. Memory mapping would hand SQLite the
 * stored (enciphered) bytes. */
#define SQLITE_THREADSAFE 1
#define SQLITE_TEMP_STORE 2
#define SQLITE_MAX_MMAP_SIZE 0
#define SQLITE_USE_URI 1
#define SQLITE_EXTRA_INIT znCipherRegisterVfs
#define SQLITE_API __declspec(dllexport)

#include "sqlite3.c"

#include "common/foundation/internal/zn_page_cipher_bridge.h"

#define ZN_CIPHER_KEY_SIZE 16
#define ZN_CIPHER_MAX_PAGE 65536
#define ZN_CIPHER_VFS_NAME "zn-cipher"

/* ------------------------------------------------------------------------ */
/* Cipher state of one database file                                        */
/* ------------------------------------------------------------------------ */

typedef struct ZnCipher ZnCipher;
struct ZnCipher {
  int encrypted;   /* the file is (being) enciphered */
  int hasReadKey;  /* readKey is valid: the file is enciphered with it now */
  int hasWriteKey; /* writeKey is valid: pages are written with it */
  unsigned char readKey[ZN_CIPHER_KEY_SIZE];
  unsigned char writeKey[ZN_CIPHER_KEY_SIZE];
  unsigned char* page; /* room for one page of the largest size */
};

static ZnCipher* znCipherNew(void) {
  ZnCipher* c = (ZnCipher*)sqlite3_malloc(sizeof(ZnCipher));
  if (c == 0) return 0;
  memset(c, 0, sizeof(*c));
  c->page = (unsigned char*)sqlite3_malloc(ZN_CIPHER_MAX_PAGE);
  if (c->page == 0) {
    sqlite3_free(c);
    return 0;
  }
  return c;
}

/* A new cipher with the flags and keys of another. */
static ZnCipher* znCipherCopy(const ZnCipher* from) {
  ZnCipher* c = znCipherNew();
  if (c == 0) return 0;
  c->encrypted = from->encrypted;
  c->hasReadKey = from->hasReadKey;
  c->hasWriteKey = from->hasWriteKey;
  memcpy(c->readKey, from->readKey, ZN_CIPHER_KEY_SIZE);
  memcpy(c->writeKey, from->writeKey, ZN_CIPHER_KEY_SIZE);
  return c;
}

static void znCipherFree(ZnCipher* c) {
  if (c == 0) return;
  sqlite3_free(c->page);
  /* Keys do not linger in freed memory. */
  memset(c, 0, sizeof(*c));
  sqlite3_free(c);
}

/* ------------------------------------------------------------------------ */
/* The VFS                                                                  */
/* ------------------------------------------------------------------------ */

typedef struct ZnFile ZnFile;
struct ZnFile {
  sqlite3_file base;
  sqlite3_file* pReal; /* the wrapped VFS's file, stored right after us */
  int openFlags;
  Pager* pPager;     /* database file: the pager that owns it */
  ZnCipher* pCipher; /* database file: its cipher, or 0 when plain */
  int keyDecided;    /* database file: whether it takes the main keys is settled */
  ZnFile* pDb;       /* rollback journal: the database file */
  /* Rollback journal: where the record being written or read stands. A
   * record is a 4-byte page number, the page, and a 4-byte checksum. */
  sqlite3_int64 iPgnoOffset;
  u32 pgno;
  int hasPgno;
  sqlite3_int64 iCksumOffset;
  u32 cksumDelta;
  int hasCksum;
};

#define ZN_FILE_HEADER_SIZE ROUND8(sizeof(ZnFile))

static sqlite3_vfs znVfs;
static const sqlite3_io_methods znIoMethods;

static sqlite3_vfs* znRealVfs(void) { return (sqlite3_vfs*)znVfs.pAppData; }

static int znPageSize(ZnFile* pDb) { return pDb->pPager->pageSize; }

static int znCanRead(const ZnCipher* c) { return c != 0 && c->encrypted && c->hasReadKey; }

static int znCanWrite(const ZnCipher* c) { return c != 0 && c->encrypted && c->hasWriteKey; }

/* The pager samples every 200th byte from the end of a page for a journal
 * record's checksum. */
static u32 znChecksumSamples(const unsigned char* page, int pageSize) {
  u32 sum = 0;
  int i;
  for (i = pageSize - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

/* Whether a page-sized transfer at iOfst is the page of the record whose
 * number was just transferred. The pager's own lock page never goes into a
 * journal as a page: that number marks the super-journal name instead. */
static int znIsRecordPage(ZnFile* p, int iAmt, sqlite3_int64 iOfst) {
  return iAmt == znPageSize(p->pDb) && p->hasPgno && iOfst == p->iPgnoOffset + 4 && p->pgno != 0 &&
         p->pgno != PAGER_SJ_PGNO(p->pDb->pPager);
}

static void znForgetRecord(ZnFile* p) {
  p->hasPgno = 0;
  p->hasCksum = 0;
}

static int znDecideKey(ZnFile* p);

/* Database file reads. */
static int znReadDb(ZnFile* p, void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file* real = p->pReal;
  ZnCipher* c;
  int pageSize;
  unsigned char* out = (unsigned char*)zBuf;
  if (!p->keyDecided) {
    int rc = znDecideKey(p);
    if (rc != SQLITE_OK) return rc;
  }
  c = p->pCipher;
  if (!znCanRead(c)) return real->pMethods->xRead(real, zBuf, iAmt, iOfst);

  pageSize = znPageSize(p);
  if (iAmt == pageSize && iOfst % pageSize == 0) {
    int rc = real->pMethods->xRead(real, zBuf, iAmt, iOfst);
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
      znPageCipherDecryptPage((unsigned)(iOfst / pageSize) + 1, c->readKey, out, pageSize);
    }
    return rc;
  }

  /* Part of a page: decipher the whole page and hand out the part. */
  while (iAmt > 0) {
    sqlite3_int64 pageStart = iOfst - iOfst % pageSize;
    int within = (int)(iOfst - pageStart);
    int n = pageSize - within < iAmt ? pageSize - within : iAmt;
    int rc = real->pMethods->xRead(real, c->page, pageSize, pageStart);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      memset(out, 0, iAmt);
      return rc;
    }
    if (rc != SQLITE_OK) return rc;
    znPageCipherDecryptPage((unsigned)(pageStart / pageSize) + 1, c->readKey, c->page, pageSize);
    memcpy(out, c->page + within, n);
    out += n;
    iOfst += n;
    iAmt -= n;
  }
  return SQLITE_OK;
}

/* Database file writes. */
static int znWriteDb(ZnFile* p, const void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file* real = p->pReal;
  ZnCipher* c;
  int pageSize;
  if (!p->keyDecided) {
    int rc = znDecideKey(p);
    if (rc != SQLITE_OK) return rc;
  }
  c = p->pCipher;
  if (!znCanWrite(c)) return real->pMethods->xWrite(real, zBuf, iAmt, iOfst);

  pageSize = znPageSize(p);
  if (iAmt != pageSize || iOfst % pageSize != 0) {
    /* SQLite writes whole pages to a database file; anything else would put
     * part of a page on the disk in plain. */
    return SQLITE_IOERR_WRITE;
  }
  if (iOfst == 0) {
    /* A copy from a database of another page size (VACUUM after PRAGMA
     * page_size, the backup API) lays the file out in the new size while the
     * pager still writes pages of the old one: every page would sit under
     * the wrong number. The transaction fails and rolls back instead. */
    const unsigned char* header = (const unsigned char*)zBuf;
    const int stated = (header[16] << 8) | (header[17] << 16);
    if (stated != pageSize) return SQLITE_READONLY;
  }
  memcpy(c->page, zBuf, pageSize);
  znPageCipherEncryptPage((unsigned)(iOfst / pageSize) + 1, c->writeKey, c->page, pageSize);
  return real->pMethods->xWrite(real, c->page, pageSize, iOfst);
}

/* Rollback journal reads: page records come back deciphered, and their
 * checksums fitted to the deciphered bytes the pager checks them against. */
static int znReadJournal(ZnFile* p, void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file* real = p->pReal;
  ZnCipher* c = p->pDb->pCipher;
  unsigned char* data = (unsigned char*)zBuf;
  int rc = real->pMethods->xRead(real, zBuf, iAmt, iOfst);
  if (!znCanRead(c)) {
    znForgetRecord(p);
    return rc;
  }
  if (rc != SQLITE_OK) {
    znForgetRecord(p);
    return rc;
  }
  if (iAmt == 4) {
    if (p->hasCksum && iOfst == p->iCksumOffset) {
      put4byte(data, sqlite3Get4byte(data) - p->cksumDelta);
      znForgetRecord(p);
    } else {
      p->pgno = sqlite3Get4byte(data);
      p->iPgnoOffset = iOfst;
      p->hasPgno = 1;
      p->hasCksum = 0;
    }
    return rc;
  }
  if (znIsRecordPage(p, iAmt, iOfst)) {
    u32 stored = znChecksumSamples(data, iAmt);
    znPageCipherDecryptPage(p->pgno, c->readKey, data, iAmt);
    p->cksumDelta = stored - znChecksumSamples(data, iAmt);
    p->iCksumOffset = iOfst + iAmt;
    p->hasPgno = 0;
    p->hasCksum = 1;
    return rc;
  }
  znForgetRecord(p);
  return rc;
}

/* Rollback journal writes: page records go out enciphered with the read key
 * (the key the database file holds them under), checksums over the stored
 * bytes. */
static int znWriteJournal(ZnFile* p, const void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  sqlite3_file* real = p->pReal;
  ZnCipher* c = p->pDb->pCipher;
  const unsigned char* data = (const unsigned char*)zBuf;
  if (!znCanRead(c)) {
    znForgetRecord(p);
    return real->pMethods->xWrite(real, zBuf, iAmt, iOfst);
  }
  if (iAmt == 4) {
    if (p->hasCksum && iOfst == p->iCksumOffset) {
      unsigned char cksum[4];
      put4byte(cksum, sqlite3Get4byte(data) + p->cksumDelta);
      znForgetRecord(p);
      return real->pMethods->xWrite(real, cksum, 4, iOfst);
    }
    p->pgno = sqlite3Get4byte(data);
    p->iPgnoOffset = iOfst;
    p->hasPgno = 1;
    p->hasCksum = 0;
    return real->pMethods->xWrite(real, zBuf, iAmt, iOfst);
  }
  if (znIsRecordPage(p, iAmt, iOfst)) {
    u32 plain = znChecksumSamples(data, iAmt);
    memcpy(c->page, data, iAmt);
    znPageCipherEncryptPage(p->pgno, c->readKey, c->page, iAmt);
    p->cksumDelta = znChecksumSamples(c->page, iAmt) - plain;
    p->iCksumOffset = iOfst + iAmt;
    p->hasPgno = 0;
    p->hasCksum = 1;
    return real->pMethods->xWrite(real, c->page, iAmt, iOfst);
  }
  znForgetRecord(p);
  return real->pMethods->xWrite(real, zBuf, iAmt, iOfst);
}

static int znRead(sqlite3_file* pFile, void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  ZnFile* p = (ZnFile*)pFile;
  if (p->pPager != 0) return znReadDb(p, zBuf, iAmt, iOfst);
  if (p->pDb != 0) return znReadJournal(p, zBuf, iAmt, iOfst);
  return p->pReal->pMethods->xRead(p->pReal, zBuf, iAmt, iOfst);
}

static int znWrite(sqlite3_file* pFile, const void* zBuf, int iAmt, sqlite3_int64 iOfst) {
  ZnFile* p = (ZnFile*)pFile;
  if (p->pPager != 0) return znWriteDb(p, zBuf, iAmt, iOfst);
  if (p->pDb != 0) return znWriteJournal(p, zBuf, iAmt, iOfst);
  return p->pReal->pMethods->xWrite(p->pReal, zBuf, iAmt, iOfst);
}

static int znClose(sqlite3_file* pFile) {
  ZnFile* p = (ZnFile*)pFile;
  int rc = p->pReal->pMethods->xClose(p->pReal);
  znCipherFree(p->pCipher);
  p->pCipher = 0;
  return rc;
}

static int znTruncate(sqlite3_file* pFile, sqlite3_int64 size) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xTruncate(p->pReal, size);
}

static int znSync(sqlite3_file* pFile, int flags) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xSync(p->pReal, flags);
}

static int znFileSize(sqlite3_file* pFile, sqlite3_int64* pSize) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xFileSize(p->pReal, pSize);
}

static int znLock(sqlite3_file* pFile, int lock) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xLock(p->pReal, lock);
}

static int znUnlock(sqlite3_file* pFile, int lock) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xUnlock(p->pReal, lock);
}

static int znCheckReservedLock(sqlite3_file* pFile, int* pResOut) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xCheckReservedLock(p->pReal, pResOut);
}

static int znSectorSize(sqlite3_file* pFile) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xSectorSize(p->pReal);
}

static int znDeviceCharacteristics(sqlite3_file* pFile) {
  ZnFile* p = (ZnFile*)pFile;
  return p->pReal->pMethods->xDeviceCharacteristics(p->pReal);
}

static int znShmMap(sqlite3_file* pFile, int iPg, int pgsz, int bExtend, void volatile** pp) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  if (m->iVersion < 2 || m->xShmMap == 0) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(p->pReal, iPg, pgsz, bExtend, pp);
}

static int znShmLock(sqlite3_file* pFile, int offset, int n, int flags) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  if (m->iVersion < 2 || m->xShmLock == 0) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(p->pReal, offset, n, flags);
}

static void znShmBarrier(sqlite3_file* pFile) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier != 0) m->xShmBarrier(p->pReal);
}

static int znShmUnmap(sqlite3_file* pFile, int deleteFlag) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  if (m->iVersion < 2 || m->xShmUnmap == 0) return SQLITE_OK;
  return m->xShmUnmap(p->pReal, deleteFlag);
}

static int znFetch(sqlite3_file* pFile, sqlite3_int64 iOfst, int iAmt, void** pp) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  *pp = 0;
  /* A mapped page of a keyed file would be the stored bytes. */
  if (p->pCipher != 0 || m->iVersion < 3 || m->xFetch == 0) return SQLITE_OK;
  return m->xFetch(p->pReal, iOfst, iAmt, pp);
}

static int znUnfetch(sqlite3_file* pFile, sqlite3_int64 iOfst, void* ptr) {
  ZnFile* p = (ZnFile*)pFile;
  const sqlite3_io_methods* m = p->pReal->pMethods;
  if (m->iVersion < 3 || m->xUnfetch == 0) return SQLITE_OK;
  return m->xUnfetch(p->pReal, iOfst, ptr);
}

static int znFileControl(sqlite3_file* pFile, int op, void* pArg);

static const sqlite3_io_methods znIoMethods = {
    3,
    znClose,
    znRead,
    znWrite,
    znTruncate,
    znSync,
    znFileSize,
    znLock,
    znUnlock,
    znCheckReservedLock,
    znFileControl,
    znSectorSize,
    znDeviceCharacteristics,
    znShmMap,
    znShmLock,
    znShmBarrier,
    znShmUnmap,
    znFetch,
    znUnfetch,
};

/* The pager whose database file SQLite opens under this name. SQLite keeps a
 * pointer to it in front of the name it hands to xOpen (the same lookup as
 * sqlite3_database_file_object). */
static Pager* znPagerOfName(const char* zName) {
  while (zName[-1] != 0 || zName[-2] != 0 || zName[-3] != 0 || zName[-4] != 0) zName--;
  return *(Pager**)(zName - 4 - sizeof(Pager*));
}

static int znHexKey(const char* zHex, unsigned char* aKey);

/* A key given with the file name: file:name.db?key=text or ?hexkey=6b6579.
 * An empty one says the file is plain. */
static int znUriKey(ZnFile* p, const char* zName) {
  const char* zKey = sqlite3_uri_parameter(zName, "key");
  const char* zHex = sqlite3_uri_parameter(zName, "hexkey");
  unsigned char aKey[40];
  const void* pKey = zKey;
  int nKey;
  ZnCipher* c;
  if (zKey == 0 && zHex == 0) return SQLITE_OK;
  p->keyDecided = 1;
  if (zKey != 0) {
    nKey = sqlite3Strlen30(zKey);
  } else {
    nKey = znHexKey(zHex, aKey);
    pKey = aKey;
  }
  if (nKey == 0) return SQLITE_OK;
  c = znCipherNew();
  if (c == 0) return SQLITE_NOMEM;
  znPageCipherDeriveKey(pKey, nKey, c->readKey);
  memcpy(c->writeKey, c->readKey, ZN_CIPHER_KEY_SIZE);
  c->encrypted = c->hasReadKey = c->hasWriteKey = 1;
  p->pCipher = c;
  memset(aKey, 0, sizeof(aKey));
  return SQLITE_OK;
}

static int znOpen(sqlite3_vfs* pVfs, const char* zName, sqlite3_file* pFile, int flags,
                  int* pOutFlags) {
  sqlite3_vfs* real = znRealVfs();
  ZnFile* p = (ZnFile*)pFile;
  int rc;
  memset(p, 0, sizeof(*p));
  p->pReal = (sqlite3_file*)&((char*)pFile)[ZN_FILE_HEADER_SIZE];
  p->openFlags = flags;
  if (zName != 0 && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    sqlite3_file* db = sqlite3_database_file_object(zName);
    if (db != 0 && db->pMethods == &znIoMethods) {
      ZnFile* pDb = (ZnFile*)db;
      if ((flags & SQLITE_OPEN_WAL) != 0) {
        if (pDb->pCipher != 0) return SQLITE_CANTOPEN;
      } else {
        p->pDb = pDb;
      }
    }
  }
  rc = real->xOpen(real, zName, p->pReal, flags, pOutFlags);
  if (rc != SQLITE_OK) {
    pFile->pMethods = 0;
    return rc;
  }
  pFile->pMethods = &znIoMethods;
  if (zName != 0 && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    p->pPager = znPagerOfName(zName);
    rc = znUriKey(p, zName);
    if (rc != SQLITE_OK) {
      znClose(pFile);
      pFile->pMethods = 0;
      return rc;
    }
  }
  return SQLITE_OK;
}

static int znDelete(sqlite3_vfs* pVfs, const char* zName, int syncDir) {
  sqlite3_vfs* real = znRealVfs();
  return real->xDelete(real, zName, syncDir);
}

static int znAccess(sqlite3_vfs* pVfs, const char* zName, int flags, int* pResOut) {
  sqlite3_vfs* real = znRealVfs();
  return real->xAccess(real, zName, flags, pResOut);
}

static int znFullPathname(sqlite3_vfs* pVfs, const char* zName, int nOut, char* zOut) {
  sqlite3_vfs* real = znRealVfs();
  return real->xFullPathname(real, zName, nOut, zOut);
}

static void* znDlOpen(sqlite3_vfs* pVfs, const char* zPath) {
  sqlite3_vfs* real = znRealVfs();
  return real->xDlOpen(real, zPath);
}

static void znDlError(sqlite3_vfs* pVfs, int nByte, char* zErrMsg) {
  sqlite3_vfs* real = znRealVfs();
  real->xDlError(real, nByte, zErrMsg);
}

static void (*znDlSym(sqlite3_vfs* pVfs, void* pHandle, const char* zSymbol))(void) {
  sqlite3_vfs* real = znRealVfs();
  return real->xDlSym(real, pHandle, zSymbol);
}

static void znDlClose(sqlite3_vfs* pVfs, void* pHandle) {
  sqlite3_vfs* real = znRealVfs();
  real->xDlClose(real, pHandle);
}

static int znRandomness(sqlite3_vfs* pVfs, int nByte, char* zOut) {
  sqlite3_vfs* real = znRealVfs();
  return real->xRandomness(real, nByte, zOut);
}

static int znSleep(sqlite3_vfs* pVfs, int microseconds) {
  sqlite3_vfs* real = znRealVfs();
  return real->xSleep(real, microseconds);
}

static int znCurrentTime(sqlite3_vfs* pVfs, double* pTime) {
  sqlite3_vfs* real = znRealVfs();
  return real->xCurrentTime(real, pTime);
}

static int znGetLastError(sqlite3_vfs* pVfs, int nByte, char* zOut) {
  sqlite3_vfs* real = znRealVfs();
  return real->xGetLastError ? real->xGetLastError(real, nByte, zOut) : 0;
}

static int znCurrentTimeInt64(sqlite3_vfs* pVfs, sqlite3_int64* pTime) {
  sqlite3_vfs* real = znRealVfs();
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != 0) {
    return real->xCurrentTimeInt64(real, pTime);
  }
  {
    double now = 0;
    int rc = real->xCurrentTime(real, &now);
    *pTime = (sqlite3_int64)(now * 86400000.0);
    return rc;
  }
}

static int znSetSystemCall(sqlite3_vfs* pVfs, const char* zName, sqlite3_syscall_ptr pNew) {
  sqlite3_vfs* real = znRealVfs();
  return real->iVersion >= 3 ? real->xSetSystemCall(real, zName, pNew) : SQLITE_NOTFOUND;
}

static sqlite3_syscall_ptr znGetSystemCall(sqlite3_vfs* pVfs, const char* zName) {
  sqlite3_vfs* real = znRealVfs();
  return real->iVersion >= 3 ? real->xGetSystemCall(real, zName) : 0;
}

static const char* znNextSystemCall(sqlite3_vfs* pVfs, const char* zName) {
  sqlite3_vfs* real = znRealVfs();
  return real->iVersion >= 3 ? real->xNextSystemCall(real, zName) : 0;
}

/* Called at the end of every sqlite3_initialize: makes the cipher VFS the
 * default one, wrapping the platform's. */
int znCipherRegisterVfs(const char* unused) {
  sqlite3_vfs* real = sqlite3_vfs_find(0);
  (void)unused;
  if (real == 0) return SQLITE_ERROR;
  if (real == &znVfs) return SQLITE_OK;
  memset(&znVfs, 0, sizeof(znVfs));
  znVfs.iVersion = 3;
  znVfs.szOsFile = (int)ZN_FILE_HEADER_SIZE + real->szOsFile;
  znVfs.mxPathname = real->mxPathname;
  znVfs.zName = ZN_CIPHER_VFS_NAME;
  znVfs.pAppData = real;
  znVfs.xOpen = znOpen;
  znVfs.xDelete = znDelete;
  znVfs.xAccess = znAccess;
  znVfs.xFullPathname = znFullPathname;
  znVfs.xDlOpen = znDlOpen;
  znVfs.xDlError = znDlError;
  znVfs.xDlSym = znDlSym;
  znVfs.xDlClose = znDlClose;
  znVfs.xRandomness = znRandomness;
  znVfs.xSleep = znSleep;
  znVfs.xCurrentTime = znCurrentTime;
  znVfs.xGetLastError = znGetLastError;
  znVfs.xCurrentTimeInt64 = znCurrentTimeInt64;
  znVfs.xSetSystemCall = znSetSystemCall;
  znVfs.xGetSystemCall = znGetSystemCall;
  znVfs.xNextSystemCall = znNextSystemCall;
  return sqlite3_vfs_register(&znVfs, 1);
}

/* ------------------------------------------------------------------------ */
/* Keys                                                                     */
/* ------------------------------------------------------------------------ */

/* The database file of a schema when it is one of ours, else 0. */
static ZnFile* znFileOfBtree(Btree* pBt) {
  sqlite3_file* fd;
  if (pBt == 0) return 0;
  fd = sqlite3PagerFile(sqlite3BtreePager(pBt));
  if (fd == 0 || fd->pMethods != &znIoMethods) return 0;
  return ((ZnFile*)fd)->pPager != 0 ? (ZnFile*)fd : 0;
}

static int znNoFileError(sqlite3* db, int iDb) {
  sqlite3ErrorWithMsg(db, SQLITE_ERROR, "database %s has no file that can be enciphered",
                      db->aDb[iDb].zDbSName);
  return SQLITE_ERROR;
}

/* Puts c in place of the file's cipher. Pages cached so far were read under
 * the old key (or none), so they are dropped unless a transaction holds them. */
static void znSetCipher(sqlite3* db, int iDb, ZnFile* f, ZnCipher* c) {
  Btree* pBt = db->aDb[iDb].pBt;
  znCipherFree(f->pCipher);
  f->pCipher = c;
  f->keyDecided = 1;
  if (sqlite3BtreeTxnState(pBt) == SQLITE_TXN_NONE) sqlite3PagerClearCache(f->pPager);
}

static int znAttach(sqlite3* db, int iDb, const void* pKey, int nKey) {
  Btree* pBt = db->aDb[iDb].pBt;
  ZnFile* f = znFileOfBtree(pBt);
  ZnCipher* c;
  if (pKey != 0 && nKey > 0) {
    if (f == 0) return znNoFileError(db, iDb);
    c = znCipherNew();
    if (c == 0) {
      sqlite3Error(db, SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
    znPageCipherDeriveKey(pKey, nKey, c->readKey);
    memcpy(c->writeKey, c->readKey, ZN_CIPHER_KEY_SIZE);
    c->encrypted = c->hasReadKey = c->hasWriteKey = 1;
    znSetCipher(db, iDb, f, c);
    return SQLITE_OK;
  }
  if (pKey == 0 && nKey > 0 && iDb != 0) {
    /* An attached database takes the main database's keys. */
    ZnFile* pMain = znFileOfBtree(db->aDb[0].pBt);
    if (pMain == 0 || pMain->pCipher == 0 || !pMain->pCipher->encrypted) return SQLITE_OK;
    if (f == 0) return znNoFileError(db, iDb);
    c = znCipherCopy(pMain->pCipher);
    if (c == 0) {
      sqlite3Error(db, SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
    znSetCipher(db, iDb, f, c);
  }
  return SQLITE_OK;
}

static int znRekey(sqlite3* db, int iDb, const void* pKey, int nKey) {
  Btree* pBt = db->aDb[iDb].pBt;
  ZnFile* f = znFileOfBtree(pBt);
  int haveKey = pKey != 0 && nKey > 0;
  ZnCipher* c = f != 0 ? f->pCipher : 0;
  Pager* pPager;
  int rc;

  if (!haveKey && (c == 0 || !c->encrypted)) return SQLITE_OK;
  if (f == 0) return znNoFileError(db, iDb);
  if (!db->autoCommit || db->nVdbeActive > 0 || sqlite3BtreeTxnState(pBt) != SQLITE_TXN_NONE) {
    /* The rewrite commits its own transaction; it must not commit the
     * caller's. */
    sqlite3ErrorWithMsg(db, SQLITE_ERROR, "cannot change the key within a transaction");
    return SQLITE_ERROR;
  }
  pPager = sqlite3BtreePager(pBt);
  if (sqlite3PagerGetJournalMode(pPager) == PAGER_JOURNALMODE_WAL) {
    sqlite3ErrorWithMsg(db, SQLITE_ERROR, "cannot encipher a database in WAL mode");
    return SQLITE_ERROR;
  }

  if (c == 0) {
    c = znCipherNew();
    if (c == 0) {
      sqlite3Error(db, SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
    f->pCipher = c;
  }
  if (!c->encrypted) {
    c->encrypted = 1;
    c->hasReadKey = 0;
    znPageCipherDeriveKey(pKey, nKey, c->writeKey);
    c->hasWriteKey = 1;
  } else if (!haveKey) {
    c->hasWriteKey = 0;
  } else {
    znPageCipherDeriveKey(pKey, nKey, c->writeKey);
    c->hasWriteKey = 1;
  }

  rc = sqlite3BtreeBeginTrans(pBt, 1, 0);
  if (rc == SQLITE_OK && pagerUseWal(pPager)) {
    sqlite3ErrorWithMsg(db, SQLITE_ERROR, "cannot encipher a database in WAL mode");
    rc = SQLITE_ERROR;
  }
  if (rc == SQLITE_OK) {
    int nPage = 0;
    Pgno pgno;
    Pgno lockPage = PAGER_SJ_PGNO(pPager);
    sqlite3PagerPagecount(pPager, &nPage);
    for (pgno = 1; rc == SQLITE_OK && pgno <= (Pgno)nPage; pgno++) {
      DbPage* pPage;
      if (pgno == lockPage) continue;
      rc = sqlite3PagerGet(pPager, pgno, &pPage, 0);
      if (rc == SQLITE_OK) {
        rc = sqlite3PagerWrite(pPage);
        sqlite3PagerUnref(pPage);
      }
    }
    if (rc == SQLITE_OK) rc = sqlite3BtreeCommit(pBt);
  }

  if (rc == SQLITE_OK) {
    if (c->hasWriteKey) {
      memcpy(c->readKey, c->writeKey, ZN_CIPHER_KEY_SIZE);
      c->hasReadKey = 1;
    } else {
      c->encrypted = 0;
    }
  } else {
    /* The old key goes back in force before the rollback writes the old
     * pages back, so they are stored as they were. */
    if (c->hasReadKey) {
      memcpy(c->writeKey, c->readKey, ZN_CIPHER_KEY_SIZE);
      c->hasWriteKey = 1;
    } else {
      c->encrypted = 0;
    }
    sqlite3BtreeRollback(pBt, SQLITE_OK, 0);
  }
  if (!c->encrypted) {
    znCipherFree(c);
    f->pCipher = 0;
  }
  if (rc != SQLITE_OK && db->errCode == SQLITE_OK) sqlite3Error(db, rc);
  return rc;
}

static int znSchemaIndex(sqlite3* db, const char* zDbName) {
  int iDb = zDbName != 0 ? sqlite3FindDbName(db, zDbName) : 0;
  return iDb < 0 ? 0 : iDb;
}

SQLITE_API int sqlite3_key_v2(sqlite3* db, const char* zDbName, const void* pKey, int nKey) {
  int rc;
  if (!sqlite3SafetyCheckOk(db)) return SQLITE_MISUSE_BKPT;
  if (pKey != 0 && nKey < 0) return SQLITE_MISUSE_BKPT;
  sqlite3_mutex_enter(db->mutex);
  rc = znAttach(db, znSchemaIndex(db, zDbName), pKey, nKey);
  sqlite3_mutex_leave(db->mutex);
  return rc;
}

SQLITE_API int sqlite3_key(sqlite3* db, const void* pKey, int nKey) {
  return sqlite3_key_v2(db, "main", pKey, nKey);
}

SQLITE_API int sqlite3_rekey_v2(sqlite3* db, const char* zDbName, const void* pKey, int nKey) {
  int rc;
  if (!sqlite3SafetyCheckOk(db)) return SQLITE_MISUSE_BKPT;
  if (pKey != 0 && nKey < 0) return SQLITE_MISUSE_BKPT;
  sqlite3_mutex_enter(db->mutex);
  rc = znRekey(db, znSchemaIndex(db, zDbName), pKey, nKey);
  sqlite3_mutex_leave(db->mutex);
  return rc;
}

SQLITE_API int sqlite3_rekey(sqlite3* db, const void* pKey, int nKey) {
  return sqlite3_rekey_v2(db, "main", pKey, nKey);
}

/* ------------------------------------------------------------------------ */
/* PRAGMA key, hexkey, rekey, hexrekey                                      */
/* ------------------------------------------------------------------------ */

/* The connection and schema whose database file f is. The pager's busy
 * handler argument is its B-tree, which names the connection using it (for a
 * shared cache, the one that entered it for this file control). */
static sqlite3* znConnectionOf(ZnFile* f, int* piDb) {
  Pager* pPager = f->pPager;
  sqlite3* db;
  int i;
  if (pPager->xBusyHandler != btreeInvokeBusyHandler) return 0;
  db = ((BtShared*)pPager->pBusyHandlerArg)->db;
  if (db == 0) return 0;
  for (i = 0; i < db->nDb; i++) {
    Btree* pBt = db->aDb[i].pBt;
    if (pBt != 0 && sqlite3BtreePager(pBt) == pPager) {
      *piDb = i;
      return db;
    }
  }
  return 0;
}

/* Before the first page of a database file moves: an attached database of a
 * connection whose main database is keyed takes the main keys. The header
 * read inside the open comes before the file knows its connection; the
 * question stays open until then. */
static int znDecideKey(ZnFile* p) {
  int iDb = 0;
  sqlite3* db = znConnectionOf(p, &iDb);
  ZnFile* pMain;
  if (db == 0) return SQLITE_OK;
  p->keyDecided = 1;
  if (iDb < 2 || p->pCipher != 0) return SQLITE_OK;
  pMain = znFileOfBtree(db->aDb[0].pBt);
  if (pMain == 0 || pMain->pCipher == 0 || !pMain->pCipher->encrypted) return SQLITE_OK;
  p->pCipher = znCipherCopy(pMain->pCipher);
  if (p->pCipher == 0) {
    p->keyDecided = 0;
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

/* The bytes of hexadecimal key text, up to 40 of them; stops at the first
 * character that is no hexadecimal digit. */
static int znHexKey(const char* zHex, unsigned char* aKey) {
  int i;
  u8 iByte = 0;
  for (i = 0; i < 80 && zHex[i] != 0 && sqlite3Isxdigit(zHex[i]); i++) {
    iByte = (u8)((iByte << 4) + sqlite3HexToInt(zHex[i]));
    if ((i & 1) != 0) aKey[i / 2] = iByte;
  }
  return i / 2;
}

static int znIsEnciphered(Btree* pBt) {
  ZnFile* f = znFileOfBtree(pBt);
  return f != 0 && f->pCipher != 0 && f->pCipher->encrypted;
}

static int znPragma(ZnFile* f, char** aFcntl) {
  const char* zName = aFcntl[1];
  const char* zValue = aFcntl[2];
  int isKey = sqlite3StrICmp(zName, "key") == 0;
  int isHexKey = sqlite3StrICmp(zName, "hexkey") == 0;
  int isRekey = sqlite3StrICmp(zName, "rekey") == 0;
  int isHexRekey = sqlite3StrICmp(zName, "hexrekey") == 0;
  sqlite3* db;
  int iDb = 0;
  int rc;

  if (sqlite3StrICmp(zName, "journal_mode") == 0) {
    int refuse = 0;
    if (zValue == 0 || sqlite3StrICmp(zValue, "wal") != 0) return SQLITE_NOTFOUND;
    refuse = f->pCipher != 0 && f->pCipher->encrypted;
    db = znConnectionOf(f, &iDb);
    if (!refuse && db != 0 && iDb == 0) {
      /* Without a schema name the mode applies to every attached database. */
      int i;
      for (i = 2; i < db->nDb && !refuse; i++) refuse = znIsEnciphered(db->aDb[i].pBt);
    }
    if (!refuse) return SQLITE_NOTFOUND;
    aFcntl[0] = sqlite3_mprintf("cannot use WAL with an enciphered database");
    return SQLITE_ERROR;
  }

  if (!isKey && !isHexKey && !isRekey && !isHexRekey) return SQLITE_NOTFOUND;
  db = znConnectionOf(f, &iDb);
  if (db == 0) {
    aFcntl[0] = sqlite3_mprintf("cannot find the connection of this database");
    return SQLITE_ERROR;
  }
  if (zValue == 0) zValue = "";
  if (isKey || isRekey) {
    int n = sqlite3Strlen30(zValue);
    rc = isKey ? znAttach(db, iDb, zValue, n) : znRekey(db, iDb, zValue, n);
  } else {
    unsigned char aKey[40];
    int n = znHexKey(zValue, aKey);
    rc = isHexKey ? znAttach(db, iDb, aKey, n) : znRekey(db, iDb, aKey, n);
    memset(aKey, 0, sizeof(aKey));
  }
  if (rc != SQLITE_OK) {
    /* The statement fails with the reason rather than running as a no-op. */
    aFcntl[0] = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  return SQLITE_OK;
}

static int znFileControl(sqlite3_file* pFile, int op, void* pArg) {
  ZnFile* p = (ZnFile*)pFile;
  if (op == SQLITE_FCNTL_PRAGMA && p->pPager != 0) {
    int rc = znPragma(p, (char**)pArg);
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  return p->pReal->pMethods->xFileControl(p->pReal, op, pArg);
}

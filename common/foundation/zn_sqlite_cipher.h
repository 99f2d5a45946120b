#ifndef COMMON_FOUNDATION_ZN_SQLITE_CIPHER_H_
#define COMMON_FOUNDATION_ZN_SQLITE_CIPHER_H_

/*
 * Key entry points of the database page cipher in Common's SQLite.
 *
 * Every page of a keyed database file, and every page its rollback journal
 * holds, is stored enciphered with the AES-128 page scheme (see
 * common/foundation/internal/zn_page_cipher.h); files written by other
 * implementations of the same scheme open with the same key text.
 *
 * A key is attached right after sqlite3_open and before the first statement.
 * Nothing checks it at that point: a wrong key, or a plain file opened with a
 * key, fails at the first statement with SQLITE_NOTADB ("file is encrypted or
 * is not a database"). A null key or a length of 0 attaches nothing.
 *
 * The same operations as SQL: PRAGMA key='text', PRAGMA hexkey='6b6579',
 * PRAGMA rekey='text', PRAGMA hexrekey='...'; each takes a schema name
 * (PRAGMA aux.key='text'). A key can also come with a URI file name:
 * 'file:name.db?key=text' or '?hexkey=6b6579'.
 *
 * Attached databases: this SQLite ignores ATTACH ... KEY. An attached
 * database takes the main database's keys when the main one is keyed; one
 * with a key of its own is attached as 'file:aux.db?key=text' (an empty
 * key= attaches a plain file). SQLite reads an attached file's schema during
 * the ATTACH itself, so PRAGMA aux.key after it only suits a new, empty file.
 *
 * Limits: keyed files use a rollback journal; WAL is refused for them. A
 * rekey rewrites every page in one transaction and is refused inside an open
 * transaction. The page size of a keyed file stays as it is (VACUUM after
 * PRAGMA page_size fails with SQLITE_READONLY and changes nothing; make it
 * plain, change it, key it again). Only files opened through the default
 * VFS can be keyed (not in-memory databases).
 */

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* sqlite3_key_v2(db, "main", key, length). */
int sqlite3_key(sqlite3* db, const void* key, int length);
/* Attaches the key to the named database (a null or unknown name: "main").
 * SQLITE_OK, SQLITE_NOMEM, or SQLITE_ERROR when the database has no file
 * that can be enciphered. With a null key and a length above 0 an attached
 * database takes the main database's keys. */
int sqlite3_key_v2(sqlite3* db, const char* schema, const void* key, int length);
/* sqlite3_rekey_v2(db, "main", key, length). */
int sqlite3_rekey(sqlite3* db, const void* key, int length);
/* Rewrites every page under the new key; a null key or length 0 makes the
 * file plain again, a key on a plain file enciphers it. On failure the
 * transaction rolls back and the old key stays in force. */
int sqlite3_rekey_v2(sqlite3* db, const char* schema, const void* key, int length);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_FOUNDATION_ZN_SQLITE_CIPHER_H_ */

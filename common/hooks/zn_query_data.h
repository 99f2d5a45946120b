#ifndef COMMON_HOOKS_ZN_QUERY_DATA_H_
#define COMMON_HOOKS_ZN_QUERY_DATA_H_

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_xml_file.h"
#include "common/hooks/zn_query_game.h"

namespace ZnLib {

class ZNSpellSplit;

// Game-name search. CreateDatabase turns the enciphered game list (a
// ZNXmlFile whose top-level "DATABASE" element holds one element per game
// with the children I, N, P, GP and B) into a SQLite table of every name of
// the included games with its pinyin spelling and initials; QueryData finds
// games by what a user typed: Chinese text, pinyin or initials, whole or in
// part, best matches first.
//
// Table: "create table GAME_NAME_SPELL (id INTEGER , name VARCHAR(64),
// spell VARCHAR(64), minispell VARCHAR(16));". Stored texts are escaped
// with TransferKey's table (a "_" is stored as "/_"), and the search's LIKE
// keys are escaped the same way, so the two meet. Values are bound to the
// statements, never spliced into them: a name with a quote is data.
//
// One object serves one query at a time; CancelQuery may come from another
// thread while QueryData runs.
class ZN_API ZNQueryData : public ZNXmlFile {
 public:
  enum ZNQueryMode {
    kNameUpper = 0,  // the key's UTF-8 bytes, upper-cased, against the name
    kNameLower = 1,  // the same, lower-cased
    kSpell = 2,      // the key's pinyin against the spelling
    kMiniSpell = 3,  // the key's initials against the initials
    kModeEnd = 4,
  };

  ZNQueryData();
  ~ZNQueryData() override;
  ZNQueryData(const ZNQueryData&) = delete;
  ZNQueryData& operator=(const ZNQueryData&) = delete;

  // Builds a new database at `database` from the list file (an existing
  // database is replaced once the new one is whole). False when the list is
  // missing, cannot be deciphered or parsed, the database cannot be
  // created, any of its writes fails (a row, the commit: a disk that fills),
  // memory runs out, another build of the same database is under
  // way, or another connection (another object's search) holds the old one
  // open; an existing database is then left as it was, and so is the list
  // this object holds (what SaveToFile writes when given no document).
  bool CreateDatabase(const std::wstring& list, const std::wstring& database);
  // The games whose names match `key`, best first; at most `max` of them
  // (-1: all). The key is trimmed of blanks and line ends and cut to its
  // first 64 characters. False for a missing database, one that does not
  // open, or an empty key; a cancelled query is true with what it found.
  bool QueryData(const std::wstring& database, const std::wstring& key, int max,
                 std::vector<ZNQueryGame>& results);
  // The ids of the first form's results, in the same order.
  bool QueryData(const std::wstring& database, const std::wstring& key, int max,
                 std::vector<unsigned>& ids);
  void CancelQuery();
  bool IsCancel() const;

  // Deciphers and parses the list file as the object's list. False on any
  // failure, running out of memory included, the list held before kept.
  bool Parse() override;
  void Clear() override;

 protected:
  // The list that was built, parsed in full from the text Parse kept when
  // its document was for reading only, so that SaveToFile writes the whole
  // list as built, whatever its file holds by then.
  IXmlParse* OwnDocumentToSave() override;

 private:
  using ResultMap = std::map<ZNQueryGame, uint32_t>;

  // Escapes (reverse false) or unescapes the search's special characters,
  // pair by pair: "/" "//", "[" "/[", "]" "/]", "%" "/%", "&" "/&", "_" "/_",
  // "(" "/(", ")" "/)". (A quote needs no pair: values are bound.)
  static void TransferKey(std::wstring& text, bool reverse);
  // The text holds an ASCII letter in the ANSI code page.
  static bool HasChar(const std::wstring& text);
  // The next mode, never beyond kModeEnd.
  static void NextMode(int& mode);

  bool InitQueryData(const std::wstring& database);
  bool InnerQueryData(const std::wstring& part, unsigned start, const std::wstring& key,
                      ResultMap& results);
  // The statement and the LIKE pattern bound to it for one mode.
  bool GenerateSqlCmd(int mode, std::string& sql, std::string& pattern, const std::wstring& part,
                      const ZNSpellSplit& split);
  std::vector<ZNQueryGame> Sort(const ResultMap& results);

  std::wstring m_database;
  ZNSqlite m_sqlite;
  std::atomic<bool> m_cancel;
  // m_document was parsed without text nodes and cannot be printed.
  bool m_readOnlyDocument;
  // The deciphered text of a read-only m_document, parsed in full when the
  // list is saved.
  std::string m_builtText;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_QUERY_DATA_H_

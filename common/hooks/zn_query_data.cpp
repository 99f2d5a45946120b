#include "common/hooks/zn_query_data.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_utf8.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "common/hooks/zn_spell_split.h"

namespace ZnLib {

namespace {

const char kCreateTable[] =
    "create table GAME_NAME_SPELL (id INTEGER , name VARCHAR(64), spell VARCHAR(64), "
    "minispell VARCHAR(16));";
const char kInsert[] =
    "insert into GAME_NAME_SPELL(id, name, spell, minispell) values(?, ?, ?, ?);";
const char* const kSelect[] = {
    "select * from GAME_NAME_SPELL where name like ?;",
    "select * from GAME_NAME_SPELL where name like ?;",
    "select * from GAME_NAME_SPELL where spell like ?;",
    "select * from GAME_NAME_SPELL where minispell like ?;",
};

// A longer key would run a number of queries quadratic in its length.
const size_t kMaxKeyLength = 64;

// The escape table, applied pair by pair in this order both ways.
const char* const kEscapes[][2] = {
    {"/", "//"}, {"[", "/["}, {"]", "/]"}, {"%", "/%"},
    {"&", "/&"}, {"_", "/_"}, {"(", "/("}, {")", "/)"},
};

template <typename Text>
void ReplaceAll(Text& text, const Text& from, const Text& to) {
  // Most names hold none of the escaped characters: building the list's
  // database calls this eight times for each of three texts per name.
  size_t found = text.find(from);
  if (found == Text::npos) return;
  Text out;
  size_t at = 0;
  for (; found != Text::npos; found = text.find(from, at)) {
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at, Text::npos);
  text.swap(out);
}

template <typename Text>
void Escape(Text& text, bool reverse) {
  for (const auto& pair : kEscapes) {
    const Text plain(pair[0], pair[0] + std::char_traits<char>::length(pair[0]));
    const Text escaped(pair[1], pair[1] + std::char_traits<char>::length(pair[1]));
    if (reverse) {
      ReplaceAll(text, escaped, plain);
    } else {
      ReplaceAll(text, plain, escaped);
    }
  }
}

std::string Utf8(const std::wstring& text) {
  std::string out;
  ZNUtf8::ConvertFromUcs(text, out);
  return out;
}

// Score fields hold 8 bits each; larger values saturate.
uint32_t Field(size_t value) { return static_cast<uint32_t>(std::min<size_t>(value, 255)); }

uint32_t Score(size_t position, size_t length, size_t start, bool byName) {
  return Field(position) | Field(length) << 8 | Field(start) << 16 | (byName ? 1u << 24 : 0u);
}

// The final run of digits, without leading zeros ("" for none or zero).
std::wstring TrailingNumber(const std::wstring& name) {
  size_t begin = name.size();
  while (begin > 0 && name[begin - 1] >= L'0' && name[begin - 1] <= L'9') --begin;
  size_t first = begin;
  while (first < name.size() && name[first] == L'0') ++first;
  return name.substr(first);
}

// Compares decimal numbers of any length by value: -1, 0 or 1.
int CompareNumbers(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool Before(const std::pair<ZNQueryGame, uint32_t>& a, const std::pair<ZNQueryGame, uint32_t>& b) {
  const uint32_t sa = a.second, sb = b.second;
  const uint32_t lengthA = (sa >> 8) & 0xFF, lengthB = (sb >> 8) & 0xFF;
  if (lengthA != lengthB) return lengthA > lengthB;
  const bool nameA = (sa >> 24) & 1, nameB = (sb >> 24) & 1;
  if (nameA != nameB) return nameA;
  if ((sa & 0xFF) != (sb & 0xFF)) return (sa & 0xFF) < (sb & 0xFF);
  if (((sa >> 16) & 0xFF) != ((sb >> 16) & 0xFF)) return ((sa >> 16) & 0xFF) < ((sb >> 16) & 0xFF);
  const std::wstring numberA = TrailingNumber(a.first.name);
  const std::wstring numberB = TrailingNumber(b.first.name);
  if (numberA != numberB) {
    if (numberA.empty() || numberB.empty()) return numberB.empty();  // non-zero before 0
    return CompareNumbers(numberA, numberB) < 0;
  }
  return a.first.name < b.first.name;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The top-level element holding the games, or null.
void* FindDatabase(IXmlParse& document) {
  void* top = document.RootElement();
  while (top != nullptr) {
    const char* name = document.GetElementNameA(top);
    if (name != nullptr && std::string(name) == "DATABASE") return top;
    top = document.GetNextElement(top);
  }
  return nullptr;
}

// The text may hold a text node that leaves no value behind, which a parse
// without text nodes could not tell from none: a CDATA section (it gives no
// element a value), or a character reference the parser reads as NUL (a
// value that reads as empty). The parser's codes wrap at 32 bits, so a long
// reference may be NUL too; it takes only a lower-case x as hex and reads
// the others as decimal over the hex digits. A reference that is not
// plainly a short code of at least 1 is counted as NUL.
bool MayHideTextNodes(const char* text) {
  if (std::strstr(text, "<![CDATA[") != nullptr) return true;
  for (const char* at = std::strstr(text, "&#"); at != nullptr; at = std::strstr(at + 2, "&#")) {
    const char* digit = at + 2;
    const bool hex = *digit == 'x';
    if (hex) ++digit;
    while (*digit == '0') ++digit;
    size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(digit[digits]))) ++digits;
    // Six hex or seven of the decimal reading's digits stay far below 2^32.
    if (digits == 0 || digits > (hex ? 6u : 7u)) return true;
  }
  return false;
}

}  // namespace

ZNQueryData::ZNQueryData() : m_cancel(false), m_readOnlyDocument(false) {}

ZNQueryData::~ZNQueryData() { m_sqlite.Close(); }

bool ZNQueryData::CreateDatabase(const std::wstring& list, const std::wstring& database) {
  if (!ZNFilePathUtils::IsExistsFile(list)) return false;
  // A build that fails leaves this object holding the list it built before,
  // as it leaves the database: a save with no document given writes that
  // list, never one that did not build. Put back without allocating, since
  // a build may fail for want of memory.
  std::wstring pathBefore = list;
  pathBefore.swap(m_path);
  std::unique_ptr<IXmlParse> documentBefore(m_document);
  m_document = nullptr;
  const bool readOnlyBefore = m_readOnlyDocument;
  std::string builtTextBefore;
  builtTextBefore.swap(m_builtText);
  const auto keepListBefore = [&] {
    delete m_document;
    m_document = documentBefore.release();
    m_readOnlyDocument = readOnlyBefore;
    m_builtText.swap(builtTextBefore);
    m_path.swap(pathBefore);
  };
  // Built beside the database and put in its place only once whole: a list
  // that fails leaves the database built before. The side file is held
  // until the build ends, shared for SQLite's own reading and writing but
  // not for deleting, and its name is one for every build of the database:
  // another build under way fails this one, and a file that nobody holds
  // (a build that ended without cleaning up) makes room.
  ZNStagedFile staged(database, ZNStagedFile::Name::kShared, L".building");
  if (!staged.Reserve()) {
    keepListBefore();
    return false;
  }
  // The engine's rollback journal beside the side file. One that a build
  // left (ended without cleaning up, or unable to roll back on a full disk)
  // would be played back into this build's new file as its own; this build
  // holds the side file's name, so no other build is using it.
  const std::wstring journal = staged.StagedPath() + L"-journal";
  DeleteFileW(journal.c_str());
  const auto discard = [&] {
    staged.Discard();
    DeleteFileW(journal.c_str());
  };
  // A list can be larger than the memory left for it: the deciphered text,
  // the copy kept for a save, its document and the rows each take as much
  // again. Such a build fails like any other, and leaves what others do.
  bool built = false;
  try {
    built = InitQueryData(staged.StagedPath());
  } catch (const std::exception& error) {
    // Cleaned up first: with no memory left, the report may throw as well.
    discard();
    keepListBefore();
    ZN_LOG_ERROR(L"ZNQueryData: building " << database << L" from " << list
                                           << L" failed: " << error.what());
    return false;
  }
  // Our own connection to the old database would hold it in place, and the
  // path it was opened under may be spelled otherwise; a search opens it again.
  if (built) {
    m_sqlite.Close();
    m_database.clear();
  }
  if (!built || !staged.Commit()) {
    discard();
    keepListBefore();
    return false;
  }
  return true;
}

bool ZNQueryData::InitQueryData(const std::wstring& database) {
  ZNSqlite db;
  if (db.Open(Utf8(database).c_str(), nullptr, 0) != 0) return false;
  if (db.ExecSQL(kCreateTable) != 0) return false;
  if (!Parse()) return false;
  // Every step's result counts: a row that does not go in (a disk that
  // fills) or a commit that fails leaves a table short of the list, which
  // must not take the place of a whole one.
  if (db.ExecSQL("begin transaction;") != 0) return false;

  void* top = FindDatabase(*m_document);
  // I, N, P and GP carry over from the game before when a game lacks them;
  // the other names do not.
  int id = 0;
  std::wstring mainName;
  unsigned long long p = 0;
  uint16_t gp = 0;
  for (void* game = top ? m_document->GetChildElement(top) : nullptr; game != nullptr;
       game = m_document->GetNextElement(game)) {
    std::vector<std::wstring> others;
    for (void* child = m_document->GetChildElement(game); child != nullptr;
         child = m_document->GetNextElement(child)) {
      const char* tag = m_document->GetElementNameA(child);
      std::wstring value;
      if (tag == nullptr || !m_document->GetElementValue(child, value)) continue;
      const std::string field(tag);
      if (field == "B") {
        ZNStringToken::StringToArray(value, L'|', others);
      } else if (field == "GP") {
        gp = static_cast<uint16_t>(ZNStringUtils::ConvertStringToUInt64(value.c_str()));
      } else if (field == "I") {
        id = static_cast<int>(ZNStringUtils::ConvertStringToUInt64(value.c_str()));
      } else if (field == "N") {
        mainName = value;
      } else if (field == "P") {
        p = ZNStringUtils::ConvertStringToUInt64(value.c_str());
      }
    }
    const unsigned group = gp / 100;
    if (p != 1 || group < 1 || group > 5 || gp == 504) continue;
    std::vector<std::wstring> names(1, mainName);
    names.insert(names.end(), others.begin(), others.end());
    for (const std::wstring& each : names) {
      std::wstring stored = each;
      TransferKey(stored, false);
      std::string spell, mini;
      ZNSpellSplit::Spell(each, spell, mini);
      Escape(spell, false);
      Escape(mini, false);
      // Values are bound, so no name makes a statement that cannot run:
      // a row that fails to go in is a failure of the database itself.
      if (db.ExecSQL(kInsert, {ZNSqliteParam(id), ZNSqliteParam(Utf8(stored)),
                               ZNSqliteParam(spell), ZNSqliteParam(mini)}) != 0) {
        return false;
      }
    }
  }
  return db.ExecSQL("commit transaction;") == 0;
}

bool ZNQueryData::Parse() {
  // Parsed aside and taken only once whole: a list that fails, or that
  // needs more memory than is left, leaves the list held before (and its
  // deciphered text) as it was.
  std::unique_ptr<ZNXmlRapidParse> document;
  bool readOnly = false;
  std::string builtText;
  ZNBuffer<char> textBefore;
  textBefore.Swap(m_text);
  const auto parse = [&]() -> bool {
    if (Decrypt() != DecryptXmlSuccess) return false;
    // A list of some thousand games makes a quarter of a million text
    // nodes, whose memory costs more than parsing. The games read only
    // their elements' values, which a parse without text nodes keeps; but
    // text beside the games (never written by the server) is a node the
    // build walks as a game of its own, so such a list is parsed again in
    // full.
    document.reset(new ZNXmlRapidParse());
    if (!MayHideTextNodes(m_text.data())) {
      // What a save writes: the list that was built, not what its file
      // holds by then.
      builtText.assign(m_text.data(), m_text.GetDataLength());
      if (!document->ParseTakenText(m_text)) return false;
      void* games = FindDatabase(*document);
      if (games == nullptr || *document->GetElementValue(games) == '\0') {
        readOnly = true;
        return true;
      }
      std::string().swap(builtText);
      if (Decrypt() != DecryptXmlSuccess) return false;
    }
    return document->ParseXmlBuff(m_text.data());
  };
  bool parsed = false;
  try {
    parsed = parse();
  } catch (const std::bad_alloc&) {
    parsed = false;
  }
  if (!parsed) {
    m_text.Swap(textBefore);
    return false;
  }
  delete m_document;
  m_document = document.release();
  m_readOnlyDocument = readOnly;
  m_builtText.swap(builtText);
  return true;
}

IXmlParse* ZNQueryData::OwnDocumentToSave() {
  if (!m_readOnlyDocument) return m_document;
  // No caller can reach the document to change it, so the text it was
  // parsed from is what it holds.
  std::unique_ptr<ZNXmlRapidParse> document(new ZNXmlRapidParse());
  if (!document->ParseXmlBuff(m_builtText.c_str())) return nullptr;
  delete m_document;
  m_document = document.release();
  m_readOnlyDocument = false;
  std::string().swap(m_builtText);
  return m_document;
}

void ZNQueryData::Clear() {}

bool ZNQueryData::QueryData(const std::wstring& database, const std::wstring& key, int max,
                            std::vector<ZNQueryGame>& results) {
  m_cancel = false;
  if (!ZNFilePathUtils::IsExistsFile(database)) return false;
  if (!m_sqlite.Connected() || m_database != database) {
    m_sqlite.Close();
    m_database.clear();
    if (m_sqlite.Open(Utf8(database).c_str(), nullptr, 0) != 0) return false;
    // Every search scans the whole table once per part of the key and mode;
    // with SQLite's default cache (2 MB) a list of some thousands of games
    // no longer fits, and each scan reads every page from the file again.
    // The cache takes memory only as pages are read.
    m_sqlite.ExecSQL("pragma cache_size = -32768;");
    m_database = database;
  }
  std::wstring trimmed = key;
  ZNStringUtils::Trim(trimmed, L" \r\t\n");
  if (trimmed.empty()) return false;
  if (trimmed.size() > kMaxKeyLength) trimmed.resize(kMaxKeyLength);

  const size_t n = trimmed.size();
  const size_t shortest = n == 2 ? 2 : (n + 1) / 2;
  ResultMap found;
  for (size_t length = n; length >= shortest && length > 0 && !m_cancel; --length) {
    for (size_t start = 0; start + length <= n && !m_cancel; ++start) {
      const bool grew = InnerQueryData(trimmed.substr(start, length),
                                       static_cast<unsigned>(start), trimmed, found);
      if (grew && max != -1 && found.size() > static_cast<size_t>(max)) break;
    }
    if (!found.empty()) break;
  }

  results = Sort(found);
  if (max != -1 && static_cast<size_t>(max) < results.size()) results.resize(max);
  for (ZNQueryGame& game : results) TransferKey(game.name, true);
  return true;
}

bool ZNQueryData::QueryData(const std::wstring& database, const std::wstring& key, int max,
                            std::vector<unsigned>& ids) {
  std::vector<ZNQueryGame> games;
  if (!QueryData(database, key, max, games)) return false;
  ids.clear();
  for (const ZNQueryGame& game : games) ids.push_back(game.id);
  return true;
}

void ZNQueryData::CancelQuery() { m_cancel = true; }

bool ZNQueryData::IsCancel() const { return m_cancel; }

bool ZNQueryData::InnerQueryData(const std::wstring& part, unsigned start,
                                 const std::wstring& /*key*/, ResultMap& results) {
  const size_t before = results.size();
  const ZNSpellSplit split(part);
  int mode = kNameUpper;
  while (mode < kModeEnd && !m_cancel) {
    if (mode == kMiniSpell && split.IsContainChinese()) break;
    std::string sql, pattern;
    GenerateSqlCmd(mode, sql, pattern, part, split);
    ZNSqliteData grid;
    const int rows = std::max(0, m_sqlite.Query(grid, sql.c_str(), {ZNSqliteParam(pattern)}));
    for (int row = 1; row <= rows && !m_cancel; ++row) {
      ZNQueryGame game;
      const char* idText = grid.GetData(row, 1);
      const char* nameText = grid.GetData(row, 2);
      game.id = static_cast<uint32_t>(std::atoi(idText ? idText : "0"));
      ZNUtf8::ConvertToUcs(nameText ? nameText : "", game.name);
      if (results.count(game)) continue;
      std::wstring plain = game.name;
      TransferKey(plain, true);
      const ZNSpellSplit name(plain);
      size_t position = ZNSpellSplit::npos;
      if (mode == kNameUpper || mode == kNameLower) {
        position = name.IndexOf(part, true);
      } else if (mode == kSpell) {
        position = name.IndexOfSpell(split.GetSpell());
      } else {
        const size_t at = name.GetMiniSpell().find(split.GetMiniSpell());
        position = at == std::string::npos ? ZNSpellSplit::npos : at;
      }
      if (position == ZNSpellSplit::npos) continue;
      results[game] = Score(position, part.size(), start, mode == kNameUpper || mode == kNameLower);
    }
    if (mode == kNameUpper) {
      if (!HasChar(part)) {
        if (!results.empty()) break;
        mode = kSpell;  // lower case would find the same again
        continue;
      }
    } else if (mode == kNameLower) {
      if (!results.empty()) break;
    }
    NextMode(mode);
  }
  return results.size() > before;
}

bool ZNQueryData::GenerateSqlCmd(int mode, std::string& sql, std::string& pattern,
                                 const std::wstring& part, const ZNSpellSplit& split) {
  std::string text;
  if (mode == kNameUpper || mode == kNameLower) {
    std::wstring escaped = part;
    TransferKey(escaped, false);
    text = mode == kNameUpper ? Upper(Utf8(escaped)) : Lower(Utf8(escaped));
  } else if (mode == kSpell) {
    text = split.GetSpell();
    Escape(text, false);
  } else {
    text = split.GetMiniSpell();
    Escape(text, false);
  }
  sql = kSelect[mode < kModeEnd ? mode : kMiniSpell];
  pattern = "%" + text + "%";
  return true;
}

std::vector<ZNQueryGame> ZNQueryData::Sort(const ResultMap& results) {
  std::vector<std::pair<ZNQueryGame, uint32_t>> ranked(results.begin(), results.end());
  std::stable_sort(ranked.begin(), ranked.end(), &Before);
  // A game with several matching names stays once, under its best one.
  std::vector<ZNQueryGame> out;
  std::set<uint32_t> seen;
  for (const auto& entry : ranked) {
    if (seen.insert(entry.first.id).second) out.push_back(entry.first);
  }
  return out;
}

void ZNQueryData::TransferKey(std::wstring& text, bool reverse) { Escape(text, reverse); }

bool ZNQueryData::HasChar(const std::wstring& text) {
  const std::string bytes = ZNStringConvert::UnicodeStringToMultiByte(text, 0);
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

void ZNQueryData::NextMode(int& mode) { mode = std::min(mode + 1, static_cast<int>(kModeEnd)); }

}  // namespace ZnLib

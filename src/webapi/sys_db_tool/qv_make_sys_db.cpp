// Makes the shipped system database: table SysUrl with the default rows of
// both editions on the build's hosts, enciphered under the default page key.
//
//   qv_make_sys_db <sys.db path> [--local-host=<host[:port]>]
//
// --local-host puts every address of both rows on one host, for a run against
// a local stand-in of the web API. An existing file is replaced only once the
// new one is complete.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_sys_url_defaults.h"

using ZnLib::QVDatabaseManager;
using ZnLib::QVSysUrlDefaults;
using ZnLib::QVSysUrlHosts;
using ZnLib::QVSysUrlInfo;

int main(int argc, char** argv) {
  const char kLocalHost[] = "--local-host=";
  if (argc < 2 || argc > 3 ||
      (argc == 3 && std::strncmp(argv[2], kLocalHost, sizeof(kLocalHost) - 1) != 0)) {
    std::fprintf(stderr, "usage: qv_make_sys_db <sys.db path> [--local-host=<host[:port]>]\n");
    return 2;
  }
  const std::wstring out = ZnLib::ZNStringConvert::CharToZNString(argv[1]);
  QVSysUrlInfo normal = QVSysUrlDefaults::NormalRow();
  QVSysUrlInfo inner = QVSysUrlDefaults::InnerRow();
  if (argc == 3) {
    const std::wstring host =
        ZnLib::ZNStringConvert::CharToZNString(argv[2] + sizeof(kLocalHost) - 1);
    const QVSysUrlHosts local = {host, host, host, host};
    normal = QVSysUrlDefaults::NormalRow(local);
    inner = QVSysUrlDefaults::InnerRow(local, host);
  }

  const std::wstring made = out + L".new";
  ZnLib::ZNFilePathUtils::RemoveFile(made);
  {
    QVDatabaseManager db;
    db.SetSysDbPath(made);
    if (!db.CreateSysDb(normal, inner)) {
      std::fprintf(stderr, "qv_make_sys_db: making %s failed\n", argv[1]);
      return 1;
    }
    // Read back as the program will.
    if (!db.LoadSysUrl() || db.GetSysUrl().TeacherLoginUrl != normal.TeacherLoginUrl) {
      std::fprintf(stderr, "qv_make_sys_db: %s does not read back\n", argv[1]);
      db.Release();
      ZnLib::ZNFilePathUtils::RemoveFile(made);
      return 1;
    }
    db.Release();
  }
  if (!MoveFileExW(made.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::fprintf(stderr, "qv_make_sys_db: replacing %s failed (%lu)\n", argv[1],
                 GetLastError());
    ZnLib::ZNFilePathUtils::RemoveFile(made);
    return 1;
  }
  std::printf("qv_make_sys_db: made %s\n", argv[1]);
  return 0;
}

/*
 * Checks, on a session of its own and not the shared instance, that a new session is empty and
 * that the login record is copied both when stored and when read.
 */
#include "src/webapi/qv_session_data.h"

#include <gtest/gtest.h>

namespace {

using ZnLib::QVSessionData;
using ZnLib::QVTeacherLoginRsp;

TEST(QVSessionDataTest, StartsEmptyAndHandsOutCopies) {
  QVSessionData session;
  EXPECT_EQ(0, session.platform_kind);
  EXPECT_EQ(-1, session.GetTeacherLoginRsp().code);

  QVTeacherLoginRsp rsp;
  rsp.code = 200;
  rsp.nickname = L"王老师";
  session.SetTeacherLoginRsp(rsp);
  // Must not reach the stored record, which keeps the earlier name.
  rsp.nickname = L"changed after storing";

  QVTeacherLoginRsp copy = session.GetTeacherLoginRsp();
  copy.code = 500;
  copy.nickname.clear();
  EXPECT_EQ(200, session.GetTeacherLoginRsp().code);
  EXPECT_EQ(L"王老师", session.GetTeacherLoginRsp().nickname);
}

}  // namespace

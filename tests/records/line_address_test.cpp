// The line database's address: passwords found and left out of what is
// shown, service names told from addresses.
#include <gtest/gtest.h>

#include "records/line_address.h"
#include "records/line_schema.h"

namespace ardentix::records {
namespace {

TEST(LineAddress, PasswordsAreFoundAndLeftOut) {
  struct Case {
    const char* address;
    bool hasPassword;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://line:pw@lineserver:5432/line2", true, "postgresql://line@lineserver:5432/line2"},
      {"postgres://line:p%40w@lineserver/line2?sslmode=verify-full", true,
       "postgres://line@lineserver/line2?sslmode=verify-full"},
      {"postgresql://line@lineserver/line2", false, "postgresql://line@lineserver/line2"},
      {"postgresql://lineserver/line2?user=line&password=pw&sslmode=require", true,
       "postgresql://lineserver/line2?user=line&sslmode=require"},
      {"postgresql://lineserver/line2?Password=pw", true, "postgresql://lineserver/line2"},
      {"postgresql://line:@h/db", true, "postgresql://line@h/db"},
      {"host=lineserver password=pw dbname=line2", true, "host=lineserver dbname=line2"},
      {"host=lineserver password = 'p w\\' x' dbname=line2", true, "host=lineserver dbname=line2"},
      {"password=pw", true, ""},
      {"host=lineserver passfile=/etc/ardentix/pgpass dbname=line2", false,
       "host=lineserver passfile=/etc/ardentix/pgpass dbname=line2"},
      {"line2", false, "line2"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineAddressHasPassword(c.address), c.hasPassword) << c.address;
    EXPECT_EQ(LineAddressWithoutPassword(c.address), c.shown) << c.address;
  }
}

TEST(LineAddress, ABareNameIsAService) {
  struct Case {
    const char* address;
    const char* conninfo;
  };
  const Case cases[] = {
      {"line2", "service=line2"},
      {"line-2.main_db", "service=line-2.main_db"},
      {"line 2", "line 2"},
      {"host=h", "host=h"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LineConnInfo(c.address), c.conninfo) << c.address;
}

TEST(LineSchema, OnlyPlainRoleNamesAreWrittenIntoTheSetup) {
  for (const char* name : {"line_station", "_st", "st04", "a"}) EXPECT_TRUE(IsPlainRoleName(name)) << name;
  for (const char* name : {"", "Line", "4st", "st-04", "st;drop", "st 04", "\"st\""})
    EXPECT_FALSE(IsPlainRoleName(name)) << name;
  EXPECT_FALSE(IsPlainRoleName(std::string(64, 'a')));
  const std::string sql = LineSetupSql("st04");
  EXPECT_NE(sql.find("GRANT SELECT, INSERT ON unit_records TO st04;"), std::string::npos) << sql;
  EXPECT_EQ(LineAddColumnsStatement(LineMissingColumns({})), "") << "nothing missing from a table of every field";
}

}  // namespace
}  // namespace ardentix::records

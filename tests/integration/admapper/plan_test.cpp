// admapper's decisions without processes: the mapping text, the derived names, and the
// statements, run on real SQLite tables of both layouts.
#include <gtest/gtest.h>

#include "plan.hpp"
#include "test_env.hpp"

using namespace admapper;
using common_utils::Database;

TEST(AdMapperPlan, MappingTextDerivedNamesAndWbinfoOutput) {
  // The later a:z replaces a:x, so a key appears once with its last value; blanks around names and
  // values are dropped.
  EXPECT_EQ(parse_user_mapping("a:x, b : y ,a:z"), (Pairs{{"a", "z"}, {"b", "y"}}));
  // One bad item refuses the whole text: a:x,,b:y throws for the empty item although both its
  // neighbours are valid.
  for (const char *bad : {"a", "a:b:c", "a:x,,b:y", ":x", "a:"}) EXPECT_THROW(parse_user_mapping(bad), Failure) << bad;
  DomainUser u{"o'neil", "CORP", "corp.example.com", 1105};
  EXPECT_EQ(u.dn(), "CN=o'neil,CN=Users,DC=corp,DC=example,DC=com");
  EXPECT_EQ(u.upn(), "o'neil@corp.example.com");
  EXPECT_EQ(u.web_uid(), "L_1105");
  // The uid is the third colon-separated field; the 3000513 after it is the gid. An empty field,
  // or one with trailing letters such as 12x, must throw rather than come out as a number.
  EXPECT_EQ(uid_from_wbinfo("CORP\\alice:*:3000017:3000513::/home/CORP/alice:/bin/false\n"), 3000017);
  for (const char *bad : {"", "CORP\\alice", "a:*::1", "a:*:12x:1"}) EXPECT_THROW(uid_from_wbinfo(bad), Failure) << bad;
  for (const char *bad : {"", "-x", "a\\b", "a:b", "a\nb"}) EXPECT_FALSE(acceptable_account_part(bad)) << bad;
  EXPECT_TRUE(acceptable_account_part("o'neil"));
}

TEST(AdMapperPlan, StatementsInsertThenReplaceInPlace) {
  kvtest::TempDir dir;
  // Declared after dir, so both databases are destroyed before it.
  Database sync(dir / "sync.db", true), web(dir / "web.db", true);
  sync.exec("CREATE TABLE user_mapping (local_id TEXT, local_name TEXT, local_domain TEXT, local_san TEXT, local_upn TEXT, "
            "kalvor_id TEXT, kalvor_name TEXT, is_admin INTEGER, is_mapped INTEGER)");
  web.exec("CREATE TABLE user_mapping (uid TEXT, local_id TEXT, local_name TEXT, local_domain TEXT, local_dn TEXT, "
           "local_san TEXT, local_upn TEXT, kalvor_id TEXT, kalvor_name TEXT, first_name TEXT, last_name TEXT, "
           "is_admin INTEGER, is_mapped INTEGER, t1 TEXT, t2 TEXT, t3 INTEGER, t4 INTEGER)");
  // Pasted into the SQL text, this name would end the literal; it comes back whole below only if
  // it is bound as a parameter.
  DomainUser u{"o'neil\"; DROP TABLE user_mapping; --", "CORP", "corp.example", 7};
  sync.exec(sync_statement(u, "c-1", "x@y", false).sql, sync_statement(u, "c-1", "x@y", false).params);
  web.exec(web_statement(u, "c-1", "x@y", false).sql, web_statement(u, "c-1", "x@y", false).params);
  // Gives the second web statement something to overwrite: both names must be empty again
  // afterwards.
  web.exec("UPDATE user_mapping SET first_name = 'F', last_name = 'L'");
  // User 7 again, now with true as the last argument: the existing row must change, leaving one
  // row with c-2 instead of c-1. The flag does not reach is_admin, which stays 0.
  sync.exec(sync_statement(u, "c-2", "z@y", true).sql, sync_statement(u, "c-2", "z@y", true).params);
  web.exec(web_statement(u, "c-2", "z@y", true).sql, web_statement(u, "c-2", "z@y", true).params);

  auto srows = sync.query("SELECT local_id, local_name, local_upn, kalvor_id, kalvor_name, is_admin, is_mapped FROM user_mapping");
  ASSERT_EQ(srows.size(), 1u);
  std::vector<std::string> got;
  for (const auto &v : srows[0]) got.push_back(v.kind == common_utils::DbValue::Kind::Integer ? std::to_string(v.integer) : v.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"7", u.user, u.user + "@corp.example", "c-2", "z@y", "0", "1"}));
  auto wrows = web.query("SELECT uid, local_id, local_dn, kalvor_id, first_name, last_name, t1, t2, t3, t4 FROM user_mapping");
  ASSERT_EQ(wrows.size(), 1u);
  got.clear();
  for (const auto &v : wrows[0]) got.push_back(v.kind == common_utils::DbValue::Kind::Integer ? std::to_string(v.integer) : v.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"L_7", "7", "CN=" + u.user + ",CN=Users,DC=corp,DC=example", "c-2", "", "", "",
                                           "", "1", "1"}));

  // The text follows Python's repr: a'b goes into double quotes, while a value holding both kinds
  // of quote stays in single quotes with the inner one escaped.
  EXPECT_EQ(repr(std::vector<Statement>{{"S ?", {7LL, std::string("a'b"), nullptr}}}), "[('S ?', (7, \"a'b\", None))]");
  EXPECT_EQ(repr(Pairs{{"a", "it's \"q\""}}), "{'a': 'it\\'s \"q\"'}");
}

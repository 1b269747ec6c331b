// Account records: the account writer and the readers of the service's replies.
#include "records/cloud.hpp"

#include <gtest/gtest.h>

using namespace tw::records;

TEST(RecordsCloud, AccountReadsWithAndWithoutPictureAndWritesFourKeys) {
  auto a = read_cloud_account(R"({"name":"Ann","extra":{"x":[1,{"y":null}]},"email":"a@b.c","uuid":"u-1"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->picture, std::nullopt);
  EXPECT_EQ(serialize_cloud_account(*a), R"({"uuid":"u-1","email":"a@b.c","name":"Ann","picture":null})");
  auto b = read_cloud_account(" {\"uuid\":\"u\",\"email\":\"e\",\"name\":\"n\",\"picture\":\"http://p/\\u00e9\"}\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(cloud_account_response(*b), "{\"uuid\":\"u\",\"email\":\"e\",\"name\":\"n\",\"picture\":\"http://p/\xC3\xA9\"}");
  EXPECT_EQ(read_cloud_account(R"({"uuid":"u","email":"e","name":"n","picture":null})")->picture, std::nullopt);
}

TEST(RecordsCloud, ReaderRefusals) {
  struct Case { std::string error; const char* want; };
  auto err = [](auto r) { return r ? std::string("<read>") : r.error().message(); };
  const Case cases[] = {
      {err(read_cloud_account(R"({"uuid":"u","email":"e"})")), "missing field `name` at line 1 column 24"},
      {err(read_cloud_account(R"({"uuid":"u","name":"a","name":"b","email":"e"})")),
       "duplicate field `name` at line 1 column 30"},
      {err(read_cloud_account(R"({"uuid":"u","email":"e","name":null})")),
       "invalid type: null, expected a string at line 1 column 35"},
      {err(read_cloud_account("\"x\"")), "invalid type: string \"x\", expected struct CloudAccount at line 1 column 3"},
      {err(read_cloud_account(R"({"uuid":"u","email":"e","name":"n"} x)")), "trailing characters at line 1 column 37"},
      {err(read_token_pair(R"({"accessToken":"a","refreshToken":null})")),
       "invalid type: null, expected a string at line 1 column 38"},
      {err(read_token_pair("null")), "invalid type: null, expected struct TokenPair at line 1 column 4"},
      {err(read_login_response(R"({"tokens":{"accessToken":"a","refreshToken":"r"},"user":{"uuid":"u","name":"n"}})")),
       "missing field `email` at line 1 column 79"},
      {err(read_login_response(R"({"user":{"uuid":"u","email":"e","name":"n"}})")),
       "missing field `tokens` at line 1 column 44"},
      {err(read_login_response("7")), "invalid type: integer `7`, expected struct LoginResponse at line 1 column 1"},
      {err(read_token_pair("tru")), "EOF while parsing a value at line 1 column 3"},
      {err(read_cloud_account(R"({"uuid":[1,},"email":"e","name":"n"})")), "expected value at line 1 column 12"},
      {err(read_cloud_account(R"({"uuid":"u","email":"e","name":"n","picture":fals})")),
       "expected ident at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

TEST(RecordsCloud, LoginResponseCarriesBothRecords) {
  auto r = read_login_response(
      R"({"tokens":{"refreshToken":"r","accessToken":"a","expiresIn":3600},"user":{"uuid":"u","email":"e","name":"n"},"isNew":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tokens, (TokenPair{"a", "r"}));
  EXPECT_EQ(r->user.uuid, "u");
}

#include "velko/base/redact.h"

#include <gtest/gtest.h>

namespace velko::base {
namespace {

TEST(Redactor, EveryFormOfEverySecretIsMaskedAndShortOnesAreLeftAlone) {
  Redactor redactor;
  redactor.add_secret("p@ss w/rd");
  // Plain, reversed, user-info encoded (both hex cases), query-value and form encoded.
  for (std::string leak :
       {"p@ss w/rd", "dr/w ss@p", "p%40ss%20w%2Frd", "p%40ss%20w%2frd", "p%40ss%20w/rd", "p%40ss+w%2Frd"}) {
    EXPECT_EQ(redactor.redact("[" + leak + "]"), "[***]") << leak;
  }
  redactor.add_secret("abc");  // too short to mask
  EXPECT_EQ(redactor.redact("abc abcd"), "abc abcd");

  // An encoded secret is also caught decoded; the longer secret wins over one inside it.
  Redactor encoded;
  encoded.add_secret("tok%21en");
  encoded.add_secret("tok!");
  EXPECT_EQ(encoded.redact("tok!en / tok%21en / tok!"), "*** / *** / ***");
}

TEST(Redactor, UrlsAndConfigurationsGiveUpTheirSecrets) {
  Redactor redactor;
  redactor.add_url("postgresql+psycopg://ana:p%40ss-word@db:5432/sales?sslmode=require");
  redactor.add_url("duckdb:///md:x?motherduck_token=tok-123456&x=1");
  redactor.add_url("not a url");
  EXPECT_EQ(redactor.redact("postgresql+psycopg://ana:p%40ss-word@db:5432/sales"),
            "postgresql+psycopg://ana:***@db:5432/sales");
  EXPECT_EQ(redactor.redact("p@ss-word tok-123456 require ana"), "*** *** require ana");

  Redactor store;
  store.add_config(Json::parse(R"({"connections": {
      "a": {"type": "POSTGRES", "username": "ana", "password": "first-secret"},
      "b": {"type": "DATABRICKS", "token": "dapi-0123", "host": "h"},
      "c": {"type": "BIGQUERY", "credentials_json": "{\"private_key\": \"KEYDATA\"}"},
      "d": {"type": "SNOWFLAKE", "api_key": "sk-live-1", "note": "https://u:url-secret@host/x"}},
      "default_connection": "a"})"));
  EXPECT_EQ(store.redact("first-secret dapi-0123 sk-live-1 url-secret ana h"), "*** *** *** *** ana h");
  EXPECT_EQ(store.redact("{\"private_key\": \"KEYDATA\"}"), "***");
}

TEST(Redactor, SecretNames) {
  for (const char* name : {"password", "DB_PASSWORD", "passwd", "access_token", "AWS_SECRET_ACCESS_KEY", "api_key",
                           "OPENAI_API_KEY", "credentials_json", "private_key", "client_secret"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"username", "host", "PATH", "HOME", "keyboard", "VELKO_CONNECTION_STRING"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
  // A variable carries a secret by its name or by a URL with credentials in its value.
  EXPECT_TRUE(is_secret_variable("DATABASE_URL", "postgres://ana:s3cr3t-pw@db:5432/sales"));
  EXPECT_TRUE(is_secret_variable("WAREHOUSE", "snowflake://acct/db?token=abcdefgh"));
  EXPECT_TRUE(is_secret_variable("GITHUB_TOKEN", "plain"));
  EXPECT_FALSE(is_secret_variable("DOCS_URL", "https://docs.example.com/x?page=2"));
  EXPECT_FALSE(is_secret_variable("PATH", "/usr/bin:/bin"));
}

}  // namespace
}  // namespace velko::base

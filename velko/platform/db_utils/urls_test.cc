#include "velko/platform/db_utils/urls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velko/base/env.h"
#include "velko/base/errors.h"
#include "velko/base/redact.h"
#include "velko/platform/db_utils/config_url.h"

namespace velko::platform::db_utils {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SnowflakeUrl, EncodesSecretsAndPlacesPathAndQuery) {
  std::string url = build_snowflake_url({"user", "p@ss!w#rd", "acct-1", "ANALYST", "COMPUTE_WH", "TEST_DB", "PUBLIC"});
  EXPECT_TRUE(url.starts_with("snowflake://user:"));
  EXPECT_TRUE(contains(url, ":p%40ss%21w%23rd@acct-1"));
  EXPECT_TRUE(contains(url, "@acct-1/TEST_DB/PUBLIC?"));
  EXPECT_TRUE(contains(url, "role=ANALYST"));
  EXPECT_TRUE(contains(url, "warehouse=COMPUTE_WH"));

  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "", "", "", ""}), "snowflake://u:p@acct");
  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "", "", "DB", ""}), "snowflake://u:p@acct/DB");
  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "R", "", "", ""}), "snowflake://u:p@acct?role=R");
  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "", "W", "", ""}), "snowflake://u:p@acct?warehouse=W");
  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "R", "W", "", ""}), "snowflake://u:p@acct?warehouse=W&role=R");
  // A query value can never end the query early.
  EXPECT_EQ(build_snowflake_url({"u", "p", "acct", "a&b=c", "", "", ""}), "snowflake://u:p@acct?role=a%26b%3Dc");
}

TEST(PostgresUrl, DefaultPortAndEncodedCredentials) {
  EXPECT_EQ(build_postgres_url({"u@corp", "p@!#", "db.host", "sales", ""}),
            "postgresql+psycopg://u%40corp:p%40%21%23@db.host:5432/sales");
  EXPECT_EQ(build_postgres_url({"u", "p", "h", "d", "5433"}), "postgresql+psycopg://u:p@h:5433/d");
  EXPECT_EQ(build_postgres_url({"\xC3\xA9", "p", "h", "d"}), "postgresql+psycopg://%C3%A9:p@h:5432/d");
}

TEST(DatabricksUrl, NormalisesHostAndEncodesQuery) {
  std::string full =
      build_databricks_url({"https://dbc.cloud.databricks.com/", "/sql/1.0/warehouses/abc", "tok", "main", "default"});
  EXPECT_EQ(full,
            "databricks://token:tok@dbc.cloud.databricks.com?http_path=/sql/1.0/warehouses/abc&catalog=main&"
            "schema=default");
  std::string http = build_databricks_url({"http://h.example//", "/p", "t", "", ""});
  EXPECT_FALSE(contains(http.substr(http.find('@')), "http:"));
  EXPECT_TRUE(contains(http, "@h.example/?") || contains(http, "@h.example?"));
  EXPECT_FALSE(contains(http, "//?"));
  EXPECT_FALSE(contains(http, "catalog="));
  EXPECT_FALSE(contains(http, "schema="));
  EXPECT_TRUE(contains(build_databricks_url({"h", "/sql/my path", "t", "", ""}), "http_path=/sql/my%20path"));
  std::string token = build_databricks_url({"h", "/p", "a!b@c#d$e%f", "", ""});
  EXPECT_TRUE(token.starts_with("databricks://token:a%21b%40c%23d%24e%25f@h"));
}

TEST(OtherUrls, CarryEveryArgument) {
  EXPECT_EQ(build_clickhouse_url({"u", "p w", "ch.host", "8443", "db", true}),
            "clickhousedb://u:p%20w@ch.host:8443/db?secure=true");
  EXPECT_EQ(build_clickhouse_url({"u", "p", "h", "8123", "db", false}), "clickhousedb://u:p@h:8123/db?secure=false");
  EXPECT_EQ(build_motherduck_url({"tok+en", "analytics"}), "duckdb:///md:analytics?motherduck_token=tok%2Ben");
  EXPECT_EQ(build_motherduck_url({"t", ""}), "duckdb:///md:?motherduck_token=t");
  EXPECT_EQ(build_bigquery_url({"proj", "{}", "ds", "EU"}), "bigquery://proj/ds?location=EU&credentials_base64=e30%3D");
  EXPECT_EQ(build_bigquery_url({"proj", "", "", ""}), "bigquery://proj");
  EXPECT_EQ(build_sqlite_url("/tmp/x/../demo.db"), "sqlite:////tmp/demo.db");
}

TEST(DialectMap, HasExactlyTheThreeDialects) {
  EXPECT_EQ(DIALECT_MAP.size(), 3u);
  EXPECT_EQ(DIALECT_MAP.at("SNOWFLAKE"), "snowflake");
  EXPECT_EQ(DIALECT_MAP.at("DATABRICKS"), "databricks");
  EXPECT_EQ(DIALECT_MAP.at("POSTGRES"), "postgres");
  EXPECT_EQ(sql_lexer::sql_dialect_name(dialect_for("BIGQUERY")), "postgres");
  for (const auto& [type, name] : DIALECT_MAP) EXPECT_EQ(sql_lexer::sql_dialect_name(dialect_for(type)), name);
  EXPECT_EQ(dialect_for("MOTHERDUCK", sql_lexer::SqlDialect::kSnowflake), sql_lexer::SqlDialect::kSnowflake);
}

TEST(RedactUrl, HidesPasswordsAndTokenParameters) {
  EXPECT_EQ(base::mask_url_secrets("postgresql+psycopg://u:s3cr%40t@h:5432/d"), "postgresql+psycopg://u:***@h:5432/d");
  EXPECT_EQ(base::mask_url_secrets("duckdb:///md:db?motherduck_token=abc&x=1"),
            "duckdb:///md:db?motherduck_token=***&x=1");
  EXPECT_EQ(base::mask_url_secrets("sqlite:////tmp/a.db"), "sqlite:////tmp/a.db");
  EXPECT_EQ(percent_decode("p%40ss%21"), "p@ss!");
  EXPECT_EQ(percent_decode("100%"), "100%");
}

TEST(ConfigUrl, BuildsEachTypeFromItsKeys) {
  EXPECT_EQ(build_url_for_config({{"type", "POSTGRES"},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "h"},
                                  {"port", "5432"},
                                  {"database", "d"}}),
            "postgresql+psycopg://u:p@h:5432/d");
  EXPECT_EQ(build_url_for_config(
                {{"type", "POSTGRES"}, {"username", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}}),
            "postgresql+psycopg://u:p@h:5432/d");
  std::string snowflake = build_url_for_config({{"type", "SNOWFLAKE"},
                                                {"username", "u"},
                                                {"password", "p"},
                                                {"host", "xy12345.eu-central-1.snowflakecomputing.com"}});
  EXPECT_TRUE(contains(snowflake, "xy12345.eu-central-1.snowflakecomputing.com"));
  std::string databricks = build_url_for_config(
      {{"type", "DATABRICKS"}, {"host", "dbc.example"}, {"warehouse", "/sql/1"}, {"password", "t"}});
  EXPECT_TRUE(databricks.starts_with("databricks://token:t@dbc.example"));
  EXPECT_EQ(build_url_for_config(
                {{"type", "CLICKHOUSE"}, {"username", "u"}, {"password", "p"}, {"host", "h"}, {"database", "d"}}),
            "clickhousedb://u:p@h:8443/d?secure=true");
  EXPECT_EQ(build_url_for_config({{"type", "MOTHERDUCK"}, {"password", "t"}}), "duckdb:///md:?motherduck_token=t");
  EXPECT_EQ(build_url_for_config({{"type", "BIGQUERY"}, {"host", "proj"}, {"database", "ds"}}), "bigquery://proj/ds");
}

TEST(ConfigUrl, RefusesWhatItCannotBuild) {
  try {
    build_url_for_config({{"type", "MYSQL"}});
    FAIL();
  } catch (const base::ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported connection type: MYSQL");
  }
  EXPECT_THROW(build_url_for_config({{"type", "postgres"}}), base::ValueError);  // case-sensitive
  try {
    build_url_for_config({{"type", "POSTGRES"}, {"username", "u"}, {"host", "h"}, {"database", "d"}});
    FAIL();
  } catch (const base::KeyError& error) {
    EXPECT_STREQ(error.what(), "'password'");
  }
  EXPECT_THROW(build_url_for_config({{"database", "d"}}), base::KeyError);
  EXPECT_THROW(build_url_for_config(Json::array()), base::TypeError);
  EXPECT_THROW(
      build_url_for_config(
          {{"type", "POSTGRES"}, {"username", Json::array()}, {"password", "p"}, {"host", "h"}, {"database", "d"}}),
      base::TypeError);
}

TEST(ConfigUrl, BigQueryKeyFileReplacesThePasswordAndExpandsHome) {
  auto home = std::filesystem::temp_directory_path() / ("velko-bq-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  base::ScopedEnv env("HOME", home.string());
  std::ofstream(home / "key.json") << "{\"k\": 1}";
  std::string url =
      build_url_for_config({{"type", "BIGQUERY"}, {"host", "p"}, {"password", "ignored"}, {"keyfile", "~/key.json"}});
  EXPECT_EQ(url, "bigquery://p?credentials_base64=eyJrIjogMX0%3D");
  EXPECT_THROW(build_url_for_config({{"type", "BIGQUERY"}, {"host", "p"}, {"keyfile", "~/missing.json"}}),
               base::FileNotFoundError);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velko::platform::db_utils

#include "velko/platform/sql/url.h"

#include <gtest/gtest.h>

#include <optional>

#include "velko/base/errors.h"

namespace velko::platform::sql {
namespace {

struct UrlCase {
  std::string text;
  std::string drivername;
  std::optional<std::string> username, password, host;
  std::optional<int> port;
  std::optional<std::string> database;
  std::vector<std::pair<std::string, std::string>> query;
};

TEST(MakeUrl, ReadsEveryPartOfTheEngineLayerSyntax) {
  const std::vector<UrlCase> cases = {
      {"postgresql+psycopg://analyst:p%40ss%21%23@db.example.com:5433/analytics", "postgresql+psycopg", "analyst",
       "p@ss!#", "db.example.com", 5433, "analytics", {}},
      {"postgresql://u%40corp@/sales?host=/tmp/sock&port=5999", "postgresql", "u@corp", std::nullopt, std::nullopt,
       std::nullopt, "sales", {{"host", "/tmp/sock"}, {"port", "5999"}}},
      {"postgresql://u:p@[::1]:5432/db", "postgresql", "u", "p", "::1", 5432, "db", {}},
      // An unencoded "@" in the password: the credentials end at the last "@".
      {"postgresql://u:p@w@host/db", "postgresql", "u", "p@w", "host", std::nullopt, "db", {}},
      {"postgresql://u:@host/db", "postgresql", "u", "", "host", std::nullopt, "db", {}},
      {"sqlite:////tmp/warehouse.db", "sqlite", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/tmp/warehouse.db", {}},
      {"sqlite:///relative/w.db", "sqlite", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "relative/w.db",
       {}},
      {"sqlite://", "sqlite", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"databricks://token:dapi%21@host.cloud.databricks.com?http_path=/sql/1.0/w/abc&catalog=main+x",
       "databricks", "token", "dapi!", "host.cloud.databricks.com", std::nullopt, std::nullopt,
       {{"http_path", "/sql/1.0/w/abc"}, {"catalog", "main x"}}},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.text);
    Url url = make_url(expected.text);
    EXPECT_EQ(url.drivername, expected.drivername);
    EXPECT_EQ(url.username, expected.username);
    EXPECT_EQ(url.password, expected.password);
    EXPECT_EQ(url.host, expected.host);
    EXPECT_EQ(url.port, expected.port);
    EXPECT_EQ(url.database, expected.database);
    EXPECT_EQ(url.query, expected.query);
  }
  Url url = make_url("postgresql+psycopg://u@h/d?sslmode=require&sslmode=disable");
  EXPECT_EQ(url.backend_name(), "postgresql");
  EXPECT_EQ(url.driver_name(), "psycopg");
  EXPECT_EQ(url.query_value("sslmode"), "disable");
  EXPECT_EQ(url.query_value("missing"), std::nullopt);
}

TEST(MakeUrl, RefusesMalformedTextWithoutRepeatingIt) {
  const std::string secret = "Zq9-unique-secret";
  for (const std::string& text : std::vector<std::string>{"no scheme " + secret, "postgresql://u:" + secret + "@host:99999/db",
                                  "postgresql://u:" + secret + "@host:12ab/db", "pg sql://u:" + secret + "@h/d",
                                  "postgresql://u:" + secret + "@[::1/db", "://u:" + secret + "@h/d"}) {
    SCOPED_TRACE(text);
    try {
      make_url(text);
      FAIL() << "accepted";
    } catch (const base::ValueError& error) {
      std::string message = error.what();
      EXPECT_TRUE(message.starts_with("Could not parse the connection URL")) << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

TEST(UrlRedaction, HidesPasswordsAndTokensOnly) {
  EXPECT_EQ(make_url("postgresql+psycopg://analyst:p%40ss@db:5432/sales").render_redacted(),
            "postgresql+psycopg://analyst:***@db:5432/sales");
  EXPECT_EQ(make_url("duckdb:///md:db?motherduck_token=abc&x=1").render_redacted(),
            "duckdb:///md:db?motherduck_token=***&x=1");
  EXPECT_EQ(make_url("sqlite:////tmp/w.db").render_redacted(), "sqlite:////tmp/w.db");
}

}  // namespace
}  // namespace velko::platform::sql

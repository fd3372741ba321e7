#include "velko/platform/sql/url.h"

#include <gtest/gtest.h>

#include <optional>

#include "velko/base/errors.h"
#include "velko/platform/db_utils/urls.h"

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
      {"postgresql+psycopg://analyst:p%40ss%21%23@db.example.com:5433/analytics",
       "postgresql+psycopg",
       "analyst",
       "p@ss!#",
       "db.example.com",
       5433,
       "analytics",
       {}},
      {"postgresql://u%40corp@/sales?host=/tmp/sock&port=5999",
       "postgresql",
       "u@corp",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "sales",
       {{"host", "/tmp/sock"}, {"port", "5999"}}},
      {"postgresql://u:p@[::1]:5432/db", "postgresql", "u", "p", "::1", 5432, "db", {}},
      // An unencoded "@" in the password: the credentials end at the last "@".
      {"postgresql://u:p@w@host/db", "postgresql", "u", "p@w", "host", std::nullopt, "db", {}},
      {"postgresql://u:@host/db", "postgresql", "u", "", "host", std::nullopt, "db", {}},
      {"sqlite:////tmp/warehouse.db",
       "sqlite",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "/tmp/warehouse.db",
       {}},
      {"sqlite:///relative/w.db",
       "sqlite",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "relative/w.db",
       {}},
      {"sqlite://", "sqlite", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"databricks://token:dapi%21@host.cloud.databricks.com?http_path=/sql/1.0/w/abc&catalog=main+x",
       "databricks",
       "token",
       "dapi!",
       "host.cloud.databricks.com",
       std::nullopt,
       std::nullopt,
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
  for (const std::string& text :
       std::vector<std::string>{"no scheme " + secret, "postgresql://u:" + secret + "@host:99999/db",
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

namespace velko::platform::sql {
namespace {

// What a builder writes, the parser reads back as the same values: a database, host or
// port holding "?", "&", "/", "#", "@" or ":" never becomes a query key, a port, a path
// or credentials.
TEST(MakeUrl, HostileConnectionValuesStayTheirOwnPart) {
  struct Case {
    std::string host, port, database;
  };
  const std::vector<Case> cases = {
      {"db.example.com", "5432", "velko?host=127.0.0.1&port=38555"},
      {"127.0.0.1/velko?host=evil", "5432", "db"},
      {"evil.example.com:6000", "5432", "db"},
      {"user@evil.example.com", "5432", "db"},
      {"h#frag", "5432", "a/b#c@d"},
      {"[::1]", "5432", "db"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.host + " " + test_case.database);
    std::string text = db_utils::build_postgres_url({"u", "p@ss", test_case.host, test_case.database, test_case.port});
    Url url = make_url(text);
    EXPECT_EQ(url.host, test_case.host == "[::1]" ? "::1" : test_case.host);
    EXPECT_EQ(url.port, 5432);
    EXPECT_EQ(url.username, "u");
    EXPECT_EQ(url.password, "p@ss");
    EXPECT_EQ(url.database, test_case.database);
    EXPECT_TRUE(url.query.empty());
    std::string clickhouse =
        db_utils::build_clickhouse_url({"u", "p", test_case.host, "8443", test_case.database, true});
    Url parsed = make_url(clickhouse);
    EXPECT_EQ(parsed.database, test_case.database);
    EXPECT_EQ(parsed.query, (std::vector<std::pair<std::string, std::string>>{{"secure", "true"}}));
  }
  // A port that is not a number is refused by the parser, whatever it holds.
  for (const std::string port : {"5432/db?host=evil", "5432#x", "54 32", "x"}) {
    EXPECT_THROW(make_url(db_utils::build_postgres_url({"u", "secret", "h", "d", port})), base::ValueError) << port;
  }
  // Ordinary values come through unchanged.
  EXPECT_EQ(db_utils::build_postgres_url({"u", "p", "db-1.example.com", "sales_2024", "6432"}),
            "postgresql+psycopg://u:p@db-1.example.com:6432/sales_2024");
}

}  // namespace
}  // namespace velko::platform::sql

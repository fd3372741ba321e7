// Connection URLs in the engine layer's syntax, one builder per warehouse type, and the
// table of dialects the row cap understands.
//
// Builders are pure and thread-safe. User names, passwords and tokens are percent-encoded
// (every byte but ASCII letters, digits and "-._~"); query values are encoded so that none
// can end the query early. Hosts, ports and path parts (database, schema, dataset) are
// encoded the same way (an IPv6 host in brackets is kept), so no value can become another
// part of the URL: a database "db?host=evil" stays one database name. Ordinary names and
// numbers come through unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velko/platform/db_utils/database_config.h"
#include "velko/platform/sql_lexer/sql_lexer.h"

namespace velko::platform::db_utils {

// SNOWFLAKE -> "snowflake", DATABRICKS -> "databricks", POSTGRES -> "postgres"; nothing else.
extern const std::map<std::string, std::string> DIALECT_MAP;

// The row cap's dialect for the connection type `type` (its DIALECT_MAP row), or
// `fallback` when the type has no row.
sql_lexer::SqlDialect dialect_for(std::string_view type,
                                  sql_lexer::SqlDialect fallback = sql_lexer::SqlDialect::kPostgres);
sql_lexer::SqlDialect dialect_for(DatabaseType type, sql_lexer::SqlDialect fallback = sql_lexer::SqlDialect::kPostgres);

// Percent-encoding of user names, passwords and tokens (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view text);
// Encoding of a query value: unreserved characters and "/" kept, everything else
// (space, "&", "=", "#", "?", "+", "%") percent-encoded.
std::string encode_query_value(std::string_view text);
// Inverse of both encodings ("+" stays "+"). Malformed escapes are kept as written.
std::string percent_decode(std::string_view text);

struct SnowflakeUrlArgs {
  std::string username, password, account;
  std::string role, warehouse, database, schema;  // empty = not given
};
std::string build_snowflake_url(const SnowflakeUrlArgs& args);

struct PostgresUrlArgs {
  std::string username, password, host, database;
  std::string port = "5432";
};
std::string build_postgres_url(const PostgresUrlArgs& args);

struct DatabricksUrlArgs {
  std::string host, http_path, token;
  std::string catalog, schema;  // empty = not given
};
std::string build_databricks_url(const DatabricksUrlArgs& args);

struct ClickhouseUrlArgs {
  std::string username, password, host, port, database;
  bool secure = true;
};
// clickhousedb://user:password@host:port/database?secure=true|false
std::string build_clickhouse_url(const ClickhouseUrlArgs& args);

struct MotherduckUrlArgs {
  std::string token;
  std::string database;  // empty = none
};
// duckdb:///md:{database}?motherduck_token={token}
std::string build_motherduck_url(const MotherduckUrlArgs& args);

struct BigqueryUrlArgs {
  std::string project_id, credentials_json, dataset, location;
};
// bigquery://{project}/{dataset}?location=..&credentials_base64=.. (empty parts left out)
std::string build_bigquery_url(const BigqueryUrlArgs& args);

// sqlite:///{absolute path}, so "sqlite:////tmp/demo.db" for /tmp/demo.db
std::string build_sqlite_url(std::string_view path);

// duckdb:///{absolute path} for a DuckDB file or a folder of data files, so
// "duckdb:////data/sales" for /data/sales. "?" and "#" in the path are percent-encoded.
std::string build_duckdb_url(std::string_view path);

}  // namespace velko::platform::db_utils

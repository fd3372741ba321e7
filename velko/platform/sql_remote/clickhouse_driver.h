// The ClickHouse driver: the engine layer's "clickhousedb" URLs over ClickHouse's HTTP
// interface (libcurl, through base::http_request).
//
//   clickhousedb://user:password@host:port/database?secure=true|false
//
// Each statement is one POST of its text to "/" on http://host:port (https when
// secure=true, the default; port 8443 with TLS and 8123 without when the URL has none).
// The user name and password travel in the X-ClickHouse-User and X-ClickHouse-Key
// headers (user "default" when the URL names none), the database and the settings in the
// query string:
//   default_format=JSONCompactEachRowWithNamesAndTypes   column names, types, one row a line
//   query_id=velko-...                                  a fresh id per statement
//   readonly=1                                          writes and DDL fail on the server
//   wait_end_of_query=1                                 errors come back as HTTP errors
//   max_execution_time                                  the statement's time limit
//   output_format_json_quote_64bit_integers=1           64-bit and wider integers as text,
//                                                       returned as integers where they fit
//                                                       in 64 bits
//   output_format_json_quote_decimals=1, ..._decimal_trailing_zeros=1,
//   ..._quote_denormals=1, ..._validate_utf8=1
// Every statement carries readonly. A user whose profile has readonly=2 may not change
// readonly: when the server refuses readonly=1 ("Cannot modify 'readonly' setting in
// readonly mode", code 164) the statement is sent once more with readonly=2 (reads only,
// settings allowed), and the connection keeps that level. A profile with readonly=1
// refuses every setting: the statement fails with the server's error. The row cap is the
// statement's own LIMIT (the tool rewrites it) and the parser's stop at max_rows; no
// max_result_rows, which ClickHouse also applies to subqueries and would make counts
// silently wrong.
//
// At the time limit (ExecuteOptions::timeout) the server ends the statement itself
// (max_execution_time); if it has not answered a second later, and at once when the
// caller cancels, the driver sends "KILL QUERY WHERE query_id = '...' ASYNC" on a
// separate request and the statement throws TimeoutError or CancelledError.
//
// Other URL query keys: verify=false turns off TLS certificate checks,
// send_receive_timeout=S sets the time-out of statements without a time limit of their
// own (seconds; default 300); the rest are ignored.
//
// Values: (U)Int8..64 are integers ((U)Int128/256 too when they fit in 64 bits, else
// text); Float32/64 floats (nan and inf included); Bool booleans; Decimal, Date, Date32,
// DateTime, DateTime64 (fraction written with 6 digits, as the agent runtime's datetime
// prints it), UUID, IPv4/6, Enum, String, FixedString text; Nullable and LowCardinality
// as their inner type; Array and Tuple arrays and Map objects of converted values; JSON,
// Variant, Dynamic and anything else as the server wrote it.
//
// Inspection: system.databases, system.tables and system.columns with the names passed
// as query parameters ({name:String}), never spliced into the text.
//
// Connections are stateless (no session): connect() checks the address and the login
// with "SELECT 1"; ping() has nothing to check and returns true; reset() does nothing.
// Error texts are the server's message (its "Code: N. DB::Exception: ..." text), or what
// went wrong on the way there; never the password or the URL's query.
//
// Not covered: sessions and temporary tables, the native TCP protocol, compression,
// INSERT of client data, external tables, query parameters for execute(), progress
// headers, HTTP proxies other than what libcurl reads from the environment.
#pragma once

#include <memory>
#include <string_view>

#include "velko/base/json.h"
#include "velko/platform/sql/driver.h"
#include "velko/platform/sql/result.h"

namespace velko::platform::sql_remote {

struct ClickhouseDriverOptions {
  // The limit of one statement (HTTP exchange and max_execution_time), in seconds.
  double timeout_seconds = 300;
};

std::shared_ptr<sql::Driver> make_clickhouse_driver(ClickhouseDriverOptions options = {});

// A body in JSONCompactEachRowWithNamesAndTypes to a Result: names, types, then rows,
// converted by type; at most max_rows rows (0: all) are converted and kept, and the
// result is truncated when more came. Throws DatabaseError for a body that is not in
// that format (an exception the server wrote after its first rows, for one).
sql::Result parse_clickhouse_rows(std::string_view body, size_t max_rows);

// One value as ClickHouse's JSON output wrote it, converted by its ClickHouse type.
Json clickhouse_value(std::string_view type, const Json& raw);

}  // namespace velko::platform::sql_remote

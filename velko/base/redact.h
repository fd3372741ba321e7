// The one rule that keeps secrets (passwords, tokens, keys, connection URLs) out of texts
// shown to a model, a user or a log.
//
//   base::Redactor redactor;
//   redactor.add_url("postgresql+psycopg://ana:p%40ss@db:5432/sales");
//   redactor.add_secret(api_key);
//   std::string shown = redactor.redact(error_text);
//
// The rule: every secret of at least MIN_SECRET_LENGTH bytes is replaced by "***"
// wherever it appears as written, reversed, percent-encoded (as user-info and as a query
// value, upper- or lower-case hex), form-encoded (space as "+"), and, when the secret is
// itself written encoded, percent-decoded. Shorter values are left alone: masking them
// would garble the text and protect nothing. Longer secrets are replaced first, so a
// secret that contains another is masked whole. A URL is masked by its secrets: the
// password of its user part and every query value whose name names a secret
// (is_secret_name), so "scheme://user:***@host/db" is what remains of it.
//
// Not covered: other transformations (base64, hex dumps, splitting a secret across
// lines, case changes).
//
// A Redactor is a value; once filled it may be used from several threads (redact() is
// const).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velko/base/json.h"

namespace velko::base {

inline constexpr size_t MIN_SECRET_LENGTH = 4;
inline constexpr const char* REDACTED = "***";

// True for a name (a configuration key, a query parameter, an environment variable) that
// names a secret: case-insensitively, it contains "password", "passwd", "token",
// "secret", "credential" or "private_key", or ends with "key" ("api_key", "AWS_KEY").
bool is_secret_name(std::string_view name);
// True for an environment variable that must not reach code the user did not write: its
// name names a secret, or its value is a URL carrying one ("postgres://u:pw@db/x").
bool is_secret_variable(std::string_view name, std::string_view value);

// `url` with its password and the values of its secret-named query parameters replaced
// by "***" (the secrets add_url finds): safe to show in errors and logs. Text that is not
// a URL is returned unchanged.
std::string mask_url_secrets(std::string_view url);

class Redactor {
 public:
  Redactor() = default;

  // Adds one secret (ignored when shorter than MIN_SECRET_LENGTH).
  void add_secret(std::string_view secret);
  // Adds the secrets of a URL (see the file comment). Text that is not a URL adds nothing.
  void add_url(std::string_view url);
  // Adds the text values of an object's secret-named keys (is_secret_name), and of any
  // object nested in it; values that are URLs ("://") add their URL secrets too.
  void add_config(const Json& config);

  // `text` with every form of every secret replaced by REDACTED.
  std::string redact(std::string_view text) const;
  bool empty() const { return forms_.empty(); }

 private:
  void add_form(std::string form);
  std::vector<std::string> forms_;  // longest first
};

}  // namespace velko::base

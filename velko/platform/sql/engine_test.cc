// The pool: lazy opening, reuse, pre-ping, replacement of dead connections, limits,
// secrets kept out of errors, and many threads on one engine. A scripted driver stands
// in for the database.
#include "velko/platform/sql/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velko/base/errors.h"

namespace velko::platform::sql {
namespace {

// What the scripted connections do, shared with the test.
struct Script {
  std::atomic<int> next_id{0};
  std::atomic<int> dead_below{0};  // connections with a smaller id fail ping and statements
  std::atomic<bool> reset_fails{false};
  std::atomic<int> statements{0};
  std::atomic<int> resets{0};
  std::string connect_error;    // thrown by connect() when not empty
  std::string statement_error;  // thrown by execute() when not empty
};

class ScriptedConnection : public DriverConnection {
 public:
  ScriptedConnection(Script& script, int id) : script_(script), id_(id) {}
  bool ping() override { return id_ >= script_.dead_below; }
  Result execute(std::string_view sql, const ExecuteOptions&) override {
    ++script_.statements;
    if (id_ < script_.dead_below) throw DisconnectionError("server closed the connection unexpectedly");
    if (!script_.statement_error.empty()) throw base::DatabaseError(script_.statement_error);
    return Result({"id", "sql"}, {{Json(id_), Json(std::string(sql))}});
  }
  std::vector<std::string> list_schemas(const ExecuteOptions&) override { return {"main"}; }
  std::vector<std::string> list_tables(const std::string&, const ExecuteOptions&) override { return {}; }
  std::vector<ColumnInfo> get_columns(const std::string&, const std::string&, const ExecuteOptions&) override {
    return {};
  }
  bool reset() override {
    ++script_.resets;
    return !script_.reset_fails;
  }

 private:
  Script& script_;
  int id_;
};

class ScriptedDriver : public Driver {
 public:
  explicit ScriptedDriver(Script& script) : script_(script) {}
  std::unique_ptr<DriverConnection> connect(const Url&) override {
    if (!script_.connect_error.empty()) throw base::DatabaseError(script_.connect_error);
    return std::make_unique<ScriptedConnection>(script_, script_.next_id++);
  }

 private:
  Script& script_;
};

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> make(EngineOptions options = {}) {
    return std::make_shared<Engine>(make_url("scripted://user:S3cr%21t-pw@host/db"),
                                    std::make_shared<ScriptedDriver>(script_), options);
  }
  int connection_id(Connection& connection) { return connection.execute("SELECT 1").fetchall().at(0).at(0).get<int>(); }
  Script script_;
};

TEST_F(EngineTest, OpensLazilyAndReusesOnePooledConnection) {
  auto engine = make();
  EXPECT_EQ(engine->stats().opened, 0u);
  for (int call = 0; call < 3; ++call) {
    Connection connection = engine->connect();
    EXPECT_EQ(connection_id(connection), 0);
  }
  PoolStats stats = engine->stats();
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.checked_out, 0u);
  EXPECT_EQ(script_.resets, 3);  // every release ends the transaction
}

TEST_F(EngineTest, PrePingReplacesADeadPooledConnection) {
  auto engine = make();
  { engine->connect().execute("SELECT 1"); }
  script_.dead_below = 1;  // connection 0 died while pooled
  Connection connection = engine->connect();
  EXPECT_EQ(connection_id(connection), 1);
  EXPECT_EQ(engine->stats().failed_pings, 1u);
  EXPECT_EQ(engine->stats().opened, 2u);
}

TEST_F(EngineTest, APooledConnectionDeadAtItsFirstStatementIsReplacedOnce) {
  auto engine = make({.pool_pre_ping = false});
  { engine->connect().execute("SELECT 1"); }
  script_.dead_below = 1;
  Connection connection = engine->connect();
  EXPECT_EQ(connection_id(connection), 1);
  EXPECT_EQ(script_.statements, 3);  // the first call, the failed one, the resent one
  EXPECT_EQ(engine->stats().opened, 2u);
}

TEST_F(EngineTest, ALostConnectionIsNotRetriedWhenFreshOrAfterItsFirstStatement) {
  auto engine = make({.pool_pre_ping = false});
  script_.dead_below = 1;  // the first connection opened is dead from the start
  {
    Connection fresh = engine->connect();
    EXPECT_THROW(fresh.execute("SELECT 1"), DisconnectionError);
  }
  script_.dead_below = 0;
  Connection pooled = engine->connect();
  EXPECT_EQ(connection_id(pooled), 0);  // connection 0 went back to the pool
  script_.dead_below = 1;
  EXPECT_THROW(pooled.execute("SELECT 2"), DisconnectionError);
}

TEST_F(EngineTest, AConnectionThatCannotBeResetIsClosedNotPooled) {
  auto engine = make();
  script_.reset_fails = true;
  { engine->connect().execute("SELECT 1"); }
  EXPECT_EQ(engine->stats().idle, 0u);
  EXPECT_EQ(engine->stats().closed, 1u);
  script_.reset_fails = false;
  Connection connection = engine->connect();
  EXPECT_EQ(connection_id(connection), 1);
}

TEST_F(EngineTest, WaitsForAFreeConnectionThenTimesOut) {
  auto engine = make({.pool_size = 1, .max_overflow = 1, .pool_timeout = std::chrono::milliseconds(50)});
  Connection first = engine->connect();
  Connection second = engine->connect();
  EXPECT_THROW(engine->connect(), base::TimeoutError);
  EXPECT_EQ(engine->stats().checked_out, 2u);
  second.close();
  Connection third = engine->connect();  // the freed slot
  EXPECT_EQ(engine->stats().checked_out, 2u);
  first.close();
  third.close();
  EXPECT_EQ(engine->stats().idle, 1u);  // the overflow connection was closed on release
}

TEST_F(EngineTest, AFailedConnectGivesItsSlotBack) {
  auto engine = make({.pool_size = 1, .max_overflow = 0, .pool_timeout = std::chrono::milliseconds(50)});
  script_.connect_error = "could not connect";
  EXPECT_THROW(engine->connect(), base::DatabaseError);
  script_.connect_error.clear();
  EXPECT_NO_THROW(engine->connect());
}

TEST_F(EngineTest, ErrorsNeverCarryThePassword) {
  auto engine = make();
  for (const std::string& leak : std::vector<std::string>{"S3cr!t-pw", "S3cr%21t-pw"}) {
    script_.connect_error = "login failed with password " + leak + " for user";
    try {
      engine->connect();
      FAIL() << "connected";
    } catch (const base::DatabaseError& error) {
      EXPECT_EQ(std::string(error.what()), "login failed with password *** for user");
    }
  }
  script_.connect_error.clear();
  script_.statement_error = "syntax error near S3cr!t-pw";
  Connection connection = engine->connect();
  try {
    connection.execute("SELECT 'S3cr!t-pw'");
    FAIL() << "executed";
  } catch (const base::DatabaseError& error) {
    EXPECT_EQ(std::string(error.what()), "syntax error near ***");
  }
}

TEST_F(EngineTest, RefusesNulBytesAndTellsListenersWhatRuns) {
  auto engine = make();
  std::vector<std::string> seen;
  engine->add_statement_listener([&](std::string_view statement) { seen.emplace_back(statement); });
  Connection connection = engine->connect();
  connection.execute("SELECT 42");
  EXPECT_THROW(connection.execute(std::string("SELECT 1\0; DROP TABLE t", 23)), base::DatabaseError);
  EXPECT_EQ(seen, std::vector<std::string>{"SELECT 42"});
  EXPECT_EQ(script_.statements, 1);
}

TEST(CreateEngine, RefusesUnknownSchemesAndBadUrlsWithoutTheUrl) {
  try {
    create_engine("mysql://root:Hunter2-pw@db/app");
    FAIL() << "created";
  } catch (const base::ModuleNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "No database driver registered for 'mysql'");
  }
  EXPECT_THROW(create_engine("not a url Hunter2-pw"), base::ValueError);
  auto engine = create_engine("postgresql+psycopg://u:p@127.0.0.1:1/db");
  EXPECT_EQ(engine->stats().opened, 0u);  // lazy: nothing is reached yet
}

TEST_F(EngineTest, ManyThreadsShareOnePoolWithinItsLimits) {
  auto engine = make({.pool_size = 3, .max_overflow = 2});
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int call = 0; call < kCalls; ++call) {
        std::string sql = "SELECT " + std::to_string(thread * kCalls + call);
        Connection connection = engine->connect();
        if (connection.execute(sql).fetchall().at(0).at(1) != sql) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  PoolStats stats = engine->stats();
  EXPECT_EQ(stats.checked_out, 0u);
  EXPECT_LE(stats.peak_open, 5u);
  EXPECT_LE(stats.idle, 3u);
  EXPECT_EQ(script_.statements, kThreads * kCalls);
}

}  // namespace
}  // namespace velko::platform::sql

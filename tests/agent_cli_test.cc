// `velko ask` and `velko chat` end to end: the real command, its plug-ins and the demo
// warehouse, talking to local fakes of the OpenAI Chat Completions and Anthropic Messages
// APIs that stream scripted conversations in the APIs' documented formats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/fake_model_api.h"
#include "tests/support/pg_warehouse.h"
#include "velko/base/env.h"
#include "velko/base/files.h"
#include "velko/base/json.h"
#include "velko/base/process.h"
#include "velko/base/strings.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using test_support::FakeModelApi;
using test_support::FakeToolCall;
using test_support::FakeTurn;

const std::filesystem::path kBinary = std::filesystem::path(VELKO_TEST_BINARY_DIR) / "app/velko";
constexpr const char* kOpenAIKey = "sk-test-secret-0123456789";
constexpr const char* kAnthropicKey = "sk-ant-test-secret-9876543210";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  for (auto line : base::split(text, '\n')) {
    if (base::strip(line).empty()) continue;
    lines.push_back(base::loads(line));
  }
  return lines;
}

std::vector<Json> of_type(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> found;
  for (const auto& event : events) {
    if (event.value("type", "") == type) found.push_back(event);
  }
  return found;
}

class AgentCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    // The demo warehouse, registered as the default connection.
    base::ProcessOptions options;
    options.argv = {kBinary.string(), "demo"};
    options.env = base_env();
    options.cwd = home_->path();
    options.timeout = 300s;
    base::ProcessResult demo = base::run_process(options);
    ASSERT_EQ(demo.exit_code, 0) << demo.stderr_text;
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  static std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env = base::environment();
    for (const char* name :
         {"VELKO_PLUGIN_PATH", "VELKO_ACCESS_TOKEN", "VELKO_APP_URL", "VELKO_MODEL", "OPENAI_API_KEY",
          "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "TAVILY_API_KEY", "CHROMA_API_KEY",
          "AIRFLOW_API_URL", "AWS_ACCESS_KEY_ID", "VELKO_MODEL_TIMEOUT"}) {
      env.erase(name);
    }
    env["HOME"] = home_->path().string();
    env["PWD"] = home_->path().string();
    env["VELKO_CHART_VIEWER"] = "true";
    return env;
  }

  std::map<std::string, std::string> env_for(const FakeModelApi& api, FakeModelApi::Kind kind) {
    std::map<std::string, std::string> env = base_env();
    if (kind == FakeModelApi::Kind::kOpenAI) {
      env["OPENAI_BASE_URL"] = api.base_url();
      env["OPENAI_API_KEY"] = kOpenAIKey;
      env["VELKO_MODEL"] = "openai:gpt-test";
    } else {
      env["ANTHROPIC_BASE_URL"] = api.base_url();
      env["ANTHROPIC_API_KEY"] = kAnthropicKey;
      env["VELKO_MODEL"] = "anthropic:claude-test";
    }
    return env;
  }

  CliRun velko(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {kBinary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.argv = argv;
    options.env = env;
    options.cwd = home_->path();
    options.stdin_text = std::move(input);
    options.timeout = 120s;
    base::ProcessResult result = base::run_process(options);
    return CliRun{result.exit_code, result.stdout_text, result.stderr_text};
  }

  // The newest session log.
  static std::filesystem::path newest_session() {
    std::filesystem::path newest;
    std::filesystem::file_time_type when{};
    for (const auto& entry : std::filesystem::directory_iterator(home_->path() / ".velko/sessions")) {
      if (newest.empty() || entry.last_write_time() >= when) {
        newest = entry.path();
        when = entry.last_write_time();
      }
    }
    return newest;
  }

  static testing::TempDir* home_;
};

testing::TempDir* AgentCliTest::home_ = nullptr;

// The exploration of the demo warehouse a model makes for "how many orders".
void script_exploration(FakeModelApi& api) {
  api.script({"Let me look at the tables.", {{"call_1", "list_tables_tool", {{"db_schema", "main"}}}}});
  api.script({"", {{"call_2", "get_table_columns_tool", {{"db_schema", "main"}, {"table_names", "orders"}}}}});
  api.script({"", {{"call_3", "execute_sql_query", {{"query", "SELECT COUNT(*) AS n FROM orders"}}}}});
  api.script({"The warehouse holds 4000 orders, counted in main.orders."});
}

TEST_F(AgentCliTest, OpenAIQuestionExploresTheWarehouseAndStreamsTheAnswer) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  script_exploration(api);
  CliRun run = velko({"ask", "How many orders are there?", "--json"}, env_for(api, FakeModelApi::Kind::kOpenAI));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  std::vector<Json> events = json_lines(run.out);

  std::vector<Json> starts = of_type(events, "tool_start");
  std::vector<Json> ends = of_type(events, "tool_end");
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(starts[0]["name"], "list_tables_tool");
  EXPECT_EQ(starts[0]["args"], (Json{{"db_schema", "main"}}));
  EXPECT_EQ(starts[1]["name"], "get_table_columns_tool");
  EXPECT_EQ(starts[2]["name"], "execute_sql_query");
  EXPECT_TRUE(contains(ends[0]["result"].get<std::string>(), "\"orders\""));
  EXPECT_TRUE(contains(ends[1]["result"].get<std::string>(), "order_id"));
  EXPECT_EQ(ends[2]["result"], "{\"headers\": [\"n\"], \"rows\": [[4000]]}");
  EXPECT_EQ(ends[2]["status"], "success");

  std::string streamed;
  for (const auto& text : of_type(events, "text")) streamed += text["text"].get<std::string>();
  EXPECT_EQ(streamed, "Let me look at the tables.The warehouse holds 4000 orders, counted in main.orders.");
  EXPECT_GT(of_type(events, "text").size(), 3u);  // delivered in pieces, as streamed
  Json end = of_type(events, "turn_end").at(0);
  EXPECT_EQ(end["stop_reason"], "done");
  EXPECT_EQ(end["answer"], "The warehouse holds 4000 orders, counted in main.orders.");
  EXPECT_EQ(end["input_tokens"], 400);
  EXPECT_EQ(end["output_tokens"], 80);
  EXPECT_EQ(end["model_calls"], 4);

  // What the API received.
  std::vector<test_support::RecordedRequest> requests = api.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kOpenAIKey);
  std::string system = api.system_prompt(0);
  EXPECT_TRUE(contains(system, "You are connected to a **SQLITE** database")) << system;
  EXPECT_TRUE(contains(system, "## Skills")) << system;
  EXPECT_TRUE(contains(system, "You are Velko"));
  std::vector<std::string> tools = api.tool_names(0);
  for (const char* name : {"list_schemas_tool", "list_tables_tool", "get_table_columns_tool", "execute_sql_query",
                           "generate_charts", "task"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
  }
  std::vector<Json> bodies = api.request_bodies();
  EXPECT_EQ(bodies[0]["model"], "gpt-test");
  EXPECT_EQ(bodies[0]["stream"], true);
  const Json& last = bodies[3]["messages"];
  EXPECT_EQ(last[1], (Json{{"role", "user"}, {"content", "How many orders are there?"}}));
  EXPECT_EQ(last[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(last[3]["role"], "tool");
  EXPECT_EQ(last[3]["tool_call_id"], "call_1");
  EXPECT_EQ(last.back()["content"], "{\"headers\": [\"n\"], \"rows\": [[4000]]}");

  // The conversation is saved, privately, without the key.
  std::filesystem::path log = end["session"].get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(log));
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<Json> saved = json_lines(base::read_file(log));
  EXPECT_EQ(saved[0]["type"], "session");
  EXPECT_EQ(saved[0]["model"], "openai:gpt-test");
  size_t messages = of_type(saved, "message").size();
  EXPECT_EQ(messages, 8u);  // question, 4 answers, 3 tool results
  EXPECT_FALSE(contains(base::read_file(log), kOpenAIKey));
}

TEST_F(AgentCliTest, AnthropicParallelToolCallsAndTheHumanReadableOutput) {
  FakeModelApi api(FakeModelApi::Kind::kAnthropic);
  api.script(
      {"Two looks at once.",
       {{"toolu_1", "list_schemas_tool", Json::object()}, {"toolu_2", "list_tables_tool", {{"db_schema", "main"}}}}});
  api.script({"One schema, main, with the shop's tables."});
  CliRun run = velko({"ask", "What is in the warehouse?"}, env_for(api, FakeModelApi::Kind::kAnthropic));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(contains(run.out, "Two looks at once.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "[tool] list_schemas_tool {}\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "[tool] list_tables_tool {\"db_schema\": \"main\"}\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "[tool] list_schemas_tool done in ")) << run.out;
  EXPECT_TRUE(contains(run.out, "ms: {\"schemas\": [\"main\"]}\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "One schema, main, with the shop's tables.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "[usage] 200 input tokens, 40 output tokens in 2 model calls\n")) << run.out;
  EXPECT_FALSE(contains(run.out, "\r"));  // no spinner when stdout is not a terminal

  std::vector<test_support::RecordedRequest> requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-api-key"), std::string(kAnthropicKey));
  EXPECT_EQ(requests[0].header("anthropic-version"), std::string("2023-06-01"));
  std::string system = api.system_prompt(0);
  EXPECT_TRUE(contains(system, "You are connected to a **SQLITE** database")) << system;
  EXPECT_TRUE(contains(system, "## Skills")) << system;
  Json second = api.request_bodies()[1];
  EXPECT_EQ(second["model"], "claude-test");
  const Json& messages = second["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"][1]["type"], "tool_use");
  // Both results in the one user turn that follows, in the order of the calls.
  EXPECT_EQ(messages[2]["role"], "user");
  ASSERT_EQ(messages[2]["content"].size(), 2u);
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(messages[2]["content"][0]["content"], "{\"schemas\": [\"main\"]}");
  EXPECT_EQ(messages[2]["content"][1]["tool_use_id"], "toolu_2");
}

TEST_F(AgentCliTest, TaskRunsTheExplorationSubAgentOnItsOwnModel) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  api.script(
      {"", {{"call_t", "task", {{"subagent", "explore-agent"}, {"task", "Count the orders in the warehouse"}}}}});
  api.script({"", {{"call_s", "execute_sql_query", {{"query", "SELECT COUNT(*) AS n FROM orders"}}}}});  // sub-agent
  api.script({"main.orders has 4000 rows."});                                                            // sub-agent
  api.script({"The explorer found 4000 orders."});
  CliRun run = velko({"ask", "Delegate the counting", "--json", "--subagent-provider", "openai"},
                     env_for(api, FakeModelApi::Kind::kOpenAI));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  std::vector<Json> bodies = api.request_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["model"], "gpt-test");
  EXPECT_EQ(bodies[1]["model"], "gpt-4o-mini");  // the sub-agent's small model
  std::string sub_system = api.system_prompt(1);
  EXPECT_TRUE(base::starts_with(sub_system, "You are a data exploration assistant")) << sub_system;
  EXPECT_TRUE(contains(sub_system, "**SQLITE**"));  // it knows the dialect too
  std::vector<std::string> sub_tools = api.tool_names(1);
  std::sort(sub_tools.begin(), sub_tools.end());
  EXPECT_EQ(sub_tools, (std::vector<std::string>{"execute_sql_query", "get_table_columns_tool", "list_schemas_tool",
                                                 "list_tables_tool"}));
  EXPECT_EQ(bodies[1]["messages"][1], (Json{{"role", "user"}, {"content", "Count the orders in the warehouse"}}));
  EXPECT_EQ(bodies[2]["messages"].back()["content"], "{\"headers\": [\"n\"], \"rows\": [[4000]]}");
  // The sub-agent's final answer is the task's result.
  EXPECT_EQ(bodies[3]["messages"].back(),
            (Json{{"role", "tool"}, {"tool_call_id", "call_t"}, {"content", "main.orders has 4000 rows."}}));
  std::string description = api.request_bodies()[0]["tools"].back()["function"]["description"];
  EXPECT_TRUE(contains(description, "- explore-agent: Explores the connected data warehouse")) << description;
  Json end = of_type(json_lines(run.out), "turn_end").at(0);
  EXPECT_EQ(end["input_tokens"], 400);  // the sub-agent's calls count too
  // The sub-agent's own tool calls are not shown as the main agent's.
  EXPECT_EQ(of_type(json_lines(run.out), "tool_start").size(), 1u);
}

TEST_F(AgentCliTest, AChartIsDrawnOrItsFailureIsTheToolsAnswer) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  std::string code =
      "import pandas as pd\nimport matplotlib.pyplot as plt\n"
      "df = pd.DataFrame({'region': ['north', 'south'], 'orders': [3, 5]})\n"
      "df.plot.bar(x='region', y='orders')\nplt.savefig('orders_by_region.png')\n";
  api.script({"", {{"call_c", "generate_charts", {{"code", code}}}}});
  api.script({"Here is the chart."});
  CliRun run = velko({"ask", "Chart the orders by region", "--json"}, env_for(api, FakeModelApi::Kind::kOpenAI));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  std::vector<Json> ends = of_type(json_lines(run.out), "tool_end");
  ASSERT_EQ(ends.size(), 1u);
  std::string text = ends[0]["result"].get<std::string>();
  if (base::starts_with(text, "Error")) return;  // the tool's own error text, handed to the model
  Json result = base::loads(text);
  if (result.contains("charts")) {
    std::string listed = base::dumps(result["charts"]);
    EXPECT_TRUE(contains(listed, "orders_by_region.png")) << listed;
  } else {
    ASSERT_TRUE(result.contains("error")) << result;  // no Python that can draw: the tool says why
  }
  EXPECT_EQ(api.request_bodies()[1]["messages"].back()["content"], ends[0]["result"]);
}

TEST_F(AgentCliTest, RateLimitAndOverloadAreRetried) {
  FakeModelApi openai(FakeModelApi::Kind::kOpenAI);
  openai.script_response(
      test_support::openai_error(429, "Rate limit reached", "requests").with_header("retry-after", "1"));
  openai.script({"Answered after the wait."});
  auto began = std::chrono::steady_clock::now();
  CliRun run = velko({"ask", "q", "--json"}, env_for(openai, FakeModelApi::Kind::kOpenAI));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);  // retry-after was honoured
  EXPECT_EQ(openai.requests().size(), 2u);
  EXPECT_EQ(of_type(json_lines(run.out), "turn_end").at(0)["answer"], "Answered after the wait.");

  FakeModelApi anthropic(FakeModelApi::Kind::kAnthropic);
  anthropic.script_response(test_support::anthropic_error(529, "Overloaded", "overloaded_error"));
  anthropic.script_response(test_support::anthropic_error(500, "Internal", "api_error"));
  anthropic.script({"Third time lucky."});
  run = velko({"ask", "q"}, env_for(anthropic, FakeModelApi::Kind::kAnthropic));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(anthropic.requests().size(), 3u);
  EXPECT_TRUE(contains(run.out, "Third time lucky."));

  // A retry-after beyond the call's time limit fails at once, saying so.
  FakeModelApi patient(FakeModelApi::Kind::kOpenAI);
  patient.script_response(test_support::openai_error(429, "slow down", "requests").with_header("retry-after", "600"));
  auto env = env_for(patient, FakeModelApi::Kind::kOpenAI);
  env["VELKO_MODEL_TIMEOUT"] = "5";
  began = std::chrono::steady_clock::now();
  run = velko({"ask", "q"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(contains(run.err, "rate limit reached (429 Too Many Requests)")) << run.err;
  EXPECT_TRUE(contains(run.err, "would pass the time limit of 5 seconds")) << run.err;
}

TEST_F(AgentCliTest, RejectedKeyIsExplainedAndNeverShown) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  api.script_response(test_support::openai_error(
      401, std::string("Incorrect API key provided: ") + kOpenAIKey + ". You can find your API key at ...",
      "invalid_request_error"));
  CliRun run = velko({"ask", "q"}, env_for(api, FakeModelApi::Kind::kOpenAI));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(api.requests().size(), 1u);  // 401 is not retried
  EXPECT_TRUE(contains(run.err, "velko: OpenAI API rejected the key (401 Unauthorized): check OPENAI_API_KEY"))
      << run.err;
  EXPECT_FALSE(contains(run.out + run.err, kOpenAIKey));
  EXPECT_FALSE(contains(run.out + run.err, "sk-test"));
  EXPECT_FALSE(contains(base::read_file(newest_session()), kOpenAIKey));

  FakeModelApi anthropic(FakeModelApi::Kind::kAnthropic);
  anthropic.script_response(test_support::anthropic_error(404, "model: claude-nope", "not_found_error"));
  run = velko({"ask", "q", "--model", "anthropic:claude-nope"}, env_for(anthropic, FakeModelApi::Kind::kAnthropic));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "Anthropic API answered 404 Not Found for model 'claude-nope'")) << run.err;
  EXPECT_FALSE(contains(run.out + run.err, kAnthropicKey));

  auto env = base_env();
  run = velko({"ask", "q"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "No model chosen: pass --model PROVIDER:NAME or set VELKO_MODEL")) << run.err;
}

TEST_F(AgentCliTest, AStreamCutInTheMiddleIsAnErrorAndWhatWasShownIsKept) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  FakeTurn turn{"The answer starts here and then the connection drops before the end."};
  turn.cut = true;
  api.script(turn);
  CliRun run = velko({"ask", "q", "--json"}, env_for(api, FakeModelApi::Kind::kOpenAI));
  EXPECT_EQ(run.status, 1);
  Json end = of_type(json_lines(run.out), "turn_end").at(0);
  EXPECT_EQ(end["stop_reason"], "error");
  EXPECT_FALSE(end["error"].get<std::string>().empty());
  EXPECT_EQ(api.requests().size(), 1u);  // not retried: part of it was already shown
  std::string streamed;
  for (const auto& text : of_type(json_lines(run.out), "text")) streamed += text["text"].get<std::string>();
  EXPECT_FALSE(streamed.empty());
  std::vector<Json> saved = of_type(json_lines(base::read_file(end["session"].get<std::string>())), "message");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["message"]["content"], streamed);

  FakeModelApi anthropic(FakeModelApi::Kind::kAnthropic);
  FakeTurn cut{"Half of an Anthropic answer and the rest never comes."};
  cut.cut = true;
  anthropic.script(cut);
  run = velko({"ask", "q"}, env_for(anthropic, FakeModelApi::Kind::kAnthropic));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.err.empty());
}

// A child with pipes on standard input and output, for the interactive session.
class Interactive {
 public:
  Interactive(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& cwd) {
    int in[2];
    int out[2];
    // Close-on-exec, so the command holds only its own ends (dup2 clears the flag on 0 and 1).
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& entry : env_text) envp.push_back(entry.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Interactive() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  void send(const std::string& line) { [[maybe_unused]] ssize_t written = ::write(in_, line.data(), line.size()); }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // Reads until the output holds `text` (true) or `limit` passes (false).
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text, scanned_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<size_t>(got));
    }
    scanned_ = output_.find(text, scanned_) + text.size();
    return true;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string output_;
  size_t scanned_ = 0;
};

TEST_F(AgentCliTest, ChatKeepsHistoryAndCtrlCStopsOnlyTheRunningAnswer) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  FakeTurn slow{"This answer streams very slowly and will be interrupted long before its end."};
  slow.chunk_delay = 2s;
  api.script(slow);
  api.script({"Second answer, after the interruption."});
  api.script({"Fresh start."});
  Interactive chat({kBinary.string(), "chat", "--json"}, env_for(api, FakeModelApi::Kind::kOpenAI), home_->path());
  chat.send("first question\n");
  ASSERT_TRUE(chat.wait_for("\"type\": \"text\"")) << chat.output();
  auto pressed = std::chrono::steady_clock::now();
  chat.interrupt();
  ASSERT_TRUE(chat.wait_for("\"stop_reason\": \"cancelled\"")) << chat.output();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1500ms);  // not waiting for the next chunk

  // The session goes on, and the next turn answers.
  chat.send("second question\n");
  ASSERT_TRUE(chat.wait_for("Second answer, after the interruption.")) << chat.output();
  chat.close_input();
  EXPECT_EQ(chat.wait_exit(), 0);
  EXPECT_EQ(api.request_bodies().size(), 2u);
}

TEST_F(AgentCliTest, ChatCommandsListToolsAndShowThePrompt) {
  FakeModelApi api(FakeModelApi::Kind::kOpenAI);
  CliRun run = velko({"chat"}, env_for(api, FakeModelApi::Kind::kOpenAI), std::string("/tools\n/prompt\n/bogus\n"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "- execute_sql_query: ")) << run.out;
  EXPECT_TRUE(contains(run.out, "- task: Delegate a self-contained task to a sub-agent.")) << run.out;
  EXPECT_TRUE(contains(run.out, "You are connected to a **SQLITE** database")) << run.out;
  EXPECT_TRUE(contains(run.out, "Unknown command /bogus.")) << run.out;
  EXPECT_TRUE(contains(run.out, "[session] 0 input tokens, 0 output tokens in 0 model calls")) << run.out;
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace velko

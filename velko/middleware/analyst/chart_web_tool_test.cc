#include "velko/middleware/analyst/chart_web_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "velko/base/env.h"
#include "velko/base/errors.h"
#include "velko/base/files.h"
#include "velko/middleware/analyst/chart_support.h"
#include "velko/middleware/analyst/tools.h"
#include "velko/platform/sandbox/e2b_backend.h"
#include "velko/platform/sandbox/sandbox.h"
#include "velko/platform/services/hosted_services.h"
#include "velko/platform/storage/s3_storage.h"

namespace velko::middleware::analyst {
namespace {

namespace fs = std::filesystem;

const std::string SAMPLE_CODE =
    "df = query_db('SELECT region, SUM(amount) AS total FROM sales GROUP BY region')\n"
    "sns.barplot(data=df, x='region', y='total')\n"
    "plt.savefig('sales.png')";
const std::string WORK_DIR = "/home/user/.velko/charts/call_1_2";

// A golden file from testdata/ beside this test.
std::string golden(const std::string& name) {
  fs::path dir = fs::path(__FILE__).parent_path() / "testdata";
  if (auto source = base::getenv_opt("VELKO_SOURCE_DIR")) dir = fs::path(*source) / "velko/middleware/analyst/testdata";
  return base::read_file(dir / name);
}

// A backend that records each command and answers from a script of responses.
struct FakeBackend : host::BackendProtocol {
  struct Call {
    std::string command;
    std::optional<host::EnvMap> envs;
  };
  std::string id() const override { return "sbx-fake"; }
  bool has_id() const override { return true; }
  void set_id(std::string) override {}
  host::ExecuteResponse execute(const std::string& command, const std::optional<host::EnvMap>& envs) override {
    calls.push_back(Call{command, envs});
    if (command.rfind("cd ", 0) == 0) return run_response;
    if (command.rfind("ls ", 0) == 0) return listing_response;
    return host::ExecuteResponse{"", 0, false};
  }
  void set_cwd(std::string) override {}
  std::optional<std::string> get_cwd() override { return std::nullopt; }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.command);
    return out;
  }

  std::vector<Call> calls;
  host::ExecuteResponse run_response{"", 0, false};
  host::ExecuteResponse listing_response{"", 0, false};
};

// A sandbox service whose files live in a map.
struct FakeSandboxes : platform::sandbox::SandboxProvider {
  struct Handle : platform::sandbox::Sandbox, platform::sandbox::SandboxFiles, platform::sandbox::SandboxCommands {
    explicit Handle(FakeSandboxes* owner) : owner(owner) {}
    const std::string& sandbox_id() const override { return owner->connected_id; }
    SandboxFiles& files() override { return *this; }
    SandboxCommands& commands() override { return *this; }
    void write(const std::string& path, std::string_view data) override { owner->files[path] = std::string(data); }
    std::string read(const std::string& path, const std::string& format) override {
      EXPECT_EQ(format, "bytes");
      auto found = owner->files.find(path);
      if (found == owner->files.end()) throw base::FileNotFoundError("No such file: '" + path + "'");
      return found->second;
    }
    platform::sandbox::CommandResult run(const std::string&, const std::optional<std::string>&,
                                         const std::map<std::string, std::string>&) override {
      return {};
    }
    FakeSandboxes* owner;
  };
  std::shared_ptr<platform::sandbox::Sandbox> connect(const std::string& id, int) override {
    connected_id = id;
    return std::make_shared<Handle>(this);
  }
  std::string connected_id;
  std::map<std::string, std::string> files;
};

// Storage that records uploads and fails on the chosen one.
struct RecordingStorage : platform::storage::S3Storage {
  struct Upload {
    std::string key, data, content_type;
  };
  Json upload_chart(const std::string& key, std::string_view data, const std::string& content_type) override {
    if (static_cast<int>(uploads.size()) + 1 == fail_on) throw base::RuntimeError("upload refused: bucket quota");
    uploads.push_back(Upload{key, std::string(data), content_type});
    return Json{{"url", "https://storage.test/" + key}, {"key", key}};
  }
  std::vector<Upload> uploads;
  int fail_on = 0;
};

class WebChartToolTest : public ::testing::Test {
 protected:
  std::string call(const std::string& code, const std::string& tool_call_id = "call:1/2", Json state = Json::object()) {
    host::Tool tool = _generate_charts_web_tool_generator(backend_, storage_);
    return tool.invoke({{"python_code", code}}, host::ToolRuntime{state, tool_call_id, Json::object()});
  }
  void with_connection(const Json& config) {
    services_ =
        std::make_shared<platform::services::InMemoryServices>(Json{{"wh", config}}, Json::object(), Json::object());
    services_scope_ = std::make_unique<platform::services::ScopedHostedServices>(services_);
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingStorage> storage_ = std::make_shared<RecordingStorage>();
  std::shared_ptr<FakeSandboxes> sandboxes_ = std::make_shared<FakeSandboxes>();
  platform::sandbox::ScopedSandboxProvider sandbox_scope_{sandboxes_};
  std::shared_ptr<platform::services::InMemoryServices> services_;
  std::unique_ptr<platform::services::ScopedHostedServices> services_scope_;
};

TEST_F(WebChartToolTest, NameDescriptionAndParameterAreTheModelsView) {
  host::Tool tool = _generate_charts_web_tool_generator(backend_, storage_);
  EXPECT_EQ(tool.name(), "generate_charts");
  EXPECT_EQ(tool.description(), golden("chart_web_description.txt"));
  EXPECT_EQ(tool.input_schema()["required"], Json::array({"python_code"}));
  EXPECT_EQ(tool.input_schema()["properties"]["python_code"]["type"], "string");
}

TEST_F(WebChartToolTest, ScriptWithConnectionIsGoldenAndTheUrlTravelsOnlyInTheEnvironment) {
  with_connection({{"type", "POSTGRES"},
                   {"host", "db.internal"},
                   {"port", "5432"},
                   {"database", "sales"},
                   {"username", "analyst"},
                   {"password", "s3cr3t-pw"}});
  call(SAMPLE_CODE, "call:1/2", {{"connection_id", "wh"}});
  ASSERT_EQ(sandboxes_->files.count(WORK_DIR + "/charts.py"), 1u);
  std::string script = sandboxes_->files[WORK_DIR + "/charts.py"];
  EXPECT_EQ(script, golden("chart_web_script_connection.py"));
  EXPECT_EQ(script.find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ(sandboxes_->connected_id, "sbx-fake");

  ASSERT_GE(backend_->calls.size(), 2u);
  EXPECT_EQ(backend_->calls[0].command, "mkdir -p " + WORK_DIR);
  EXPECT_EQ(backend_->calls[1].command, "cd " + WORK_DIR + " && python charts.py");
  ASSERT_TRUE(backend_->calls[1].envs.has_value());
  EXPECT_EQ(*backend_->calls[1].envs,
            (host::EnvMap{{"VELKO_CONNECTION_STRING", "postgresql+psycopg://analyst:s3cr3t-pw@db.internal:5432/sales"},
                          {"PGOPTIONS", "-c default_transaction_read_only=on"}}));
}

TEST_F(WebChartToolTest, ScriptWithoutConnectionIsGoldenAndNothingIsLookedUp) {
  with_connection({{"type", "POSTGRES"}});
  call(SAMPLE_CODE, "call:1/2", Json::object());
  EXPECT_EQ(sandboxes_->files[WORK_DIR + "/charts.py"], golden("chart_web_script_no_connection.py"));
  EXPECT_EQ(services_->calls("get_database_config"), 0);
  ASSERT_GE(backend_->calls.size(), 2u);
  EXPECT_FALSE(backend_->calls[1].envs.has_value());

  // An empty identifier is no identifier; a look-up that finds nothing is no connection.
  call(SAMPLE_CODE, "call:1/2", {{"connection_id", ""}});
  EXPECT_EQ(services_->calls("get_database_config"), 0);
  call(SAMPLE_CODE, "call:1/2", {{"connection_id", "unknown"}});
  EXPECT_EQ(sandboxes_->files[WORK_DIR + "/charts.py"], golden("chart_web_script_no_connection.py"));
}

TEST_F(WebChartToolTest, MissingToolCallIdStopsBeforeAnyLookUpOrCommand) {
  with_connection({{"type", "POSTGRES"}});
  EXPECT_EQ(call(SAMPLE_CODE, "", {{"connection_id", "wh"}}), R"({"charts": [], "error": "Missing tool_call_id"})");
  EXPECT_TRUE(backend_->calls.empty());
  EXPECT_EQ(services_->calls("get_database_config"), 0);
}

TEST_F(WebChartToolTest, ConfigFailuresAreReportedWithoutTouchingTheSandbox) {
  struct Case {
    std::optional<Json> config;  // nullopt: the hosted service slot is empty
    std::string error;
  };
  std::vector<Case> cases = {
      {std::nullopt, "Failed to get database config: "},
      {Json{{"type", "MYSQL"}}, "Failed to get database config: Unsupported connection type: MYSQL"},
      {Json{{"type", "POSTGRES"}, {"host", "h"}}, "Failed to get database config: 'username'"},
  };
  for (const auto& item : cases) {
    services_scope_.reset();
    platform::services::ScopedHostedServices empty(nullptr);
    if (item.config) with_connection(*item.config);
    Json answer = base::loads(call(SAMPLE_CODE, "call-1", {{"connection_id", "wh"}}));
    EXPECT_EQ(answer["charts"], Json::array());
    EXPECT_EQ(answer["error"].get<std::string>().rfind(item.error, 0), 0u) << answer["error"];
    services_scope_.reset();
  }
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(WebChartToolTest, FailingScriptReportsItsOutputMaskedAndKeepsTheWorkDirectory) {
  with_connection(
      {{"type", "POSTGRES"}, {"host", "db"}, {"database", "d"}, {"username", "u"}, {"password", "pw-9f8e7d"}});
  backend_->run_response = {
      "Traceback (most recent call last):\nsqlalchemy.exc.ArgumentError: bad URL "
      "postgresql+psycopg://u:pw-9f8e7d@db:5432/d\n",
      1, false};
  Json answer = base::loads(call("raise ValueError('boom')", "call-1", {{"connection_id", "wh"}}));
  std::string error = answer["error"];
  EXPECT_EQ(error.rfind("Script execution failed: Traceback (most recent call last):\n", 0), 0u) << error;
  EXPECT_EQ(error.find("pw-9f8e7d"), std::string::npos) << error;
  EXPECT_NE(error.find("postgresql+psycopg://u:***@db:5432/d"), std::string::npos) << error;
  EXPECT_EQ(backend_->commands(), (std::vector<std::string>{"mkdir -p /home/user/.velko/charts/call-1",
                                                            "cd /home/user/.velko/charts/call-1 && python charts.py"}));
}

TEST_F(WebChartToolTest, NoImagesIsReportedAfterTheListingAndTheWorkDirectoryStays) {
  EXPECT_EQ(call("print('no figure')"),
            R"j({"charts": [], "error": "No images generated. Ensure your code calls plt.savefig('filename.png')"})j");
  EXPECT_EQ(backend_->commands(),
            (std::vector<std::string>{"mkdir -p " + WORK_DIR, "cd " + WORK_DIR + " && python charts.py",
                                      "ls " + WORK_DIR + "/*.png " + WORK_DIR + "/*.jpg 2>/dev/null || true"}));
}

TEST_F(WebChartToolTest, ImagesAreUploadedInListingOrderWithTheirContentTypes) {
  sandboxes_->files[WORK_DIR + "/a.png"] = "PNGDATA";
  sandboxes_->files[WORK_DIR + "/b.jpg"] = "JPGDATA";
  sandboxes_->files[WORK_DIR + "/C.JPG"] = "UPPER";
  backend_->listing_response = {"  " + WORK_DIR + "/a.png\n\n" + WORK_DIR + "/b.jpg \n" + WORK_DIR + "/C.JPG\n", 0,
                                false};
  std::string answer = call("...");
  EXPECT_EQ(
      answer,
      "{\"charts\": [{\"url\": \"https://storage.test/charts/call_1_2/a.png\", \"key\": \"charts/call_1_2/a.png\", "
      "\"filename\": \"a.png\"}, {\"url\": \"https://storage.test/charts/call_1_2/b.jpg\", \"key\": "
      "\"charts/call_1_2/b.jpg\", \"filename\": \"b.jpg\"}, {\"url\": \"https://storage.test/charts/call_1_2/C.JPG\", "
      "\"key\": \"charts/call_1_2/C.JPG\", \"filename\": \"C.JPG\"}]}");
  ASSERT_EQ(storage_->uploads.size(), 3u);
  EXPECT_EQ(storage_->uploads[0].data, "PNGDATA");
  EXPECT_EQ(storage_->uploads[0].content_type, "image/png");
  EXPECT_EQ(storage_->uploads[1].content_type, "image/jpeg");
  EXPECT_EQ(storage_->uploads[2].content_type, "image/png");  // the suffix test is case-sensitive
  EXPECT_EQ(backend_->commands().back(), "rm -rf " + WORK_DIR);
}

TEST_F(WebChartToolTest, UploadFailingOnTheSecondOfThreeKeepsTheFirstAndTheWorkDirectory) {
  for (const char* name : {"a.png", "b.png", "c.png"}) sandboxes_->files[WORK_DIR + "/" + name] = name;
  backend_->listing_response = {WORK_DIR + "/a.png\n" + WORK_DIR + "/b.png\n" + WORK_DIR + "/c.png\n", 0, false};
  storage_->fail_on = 2;
  EXPECT_EQ(call("..."), R"({"charts": [], "error": "upload refused: bucket quota"})");
  ASSERT_EQ(storage_->uploads.size(), 1u);
  EXPECT_EQ(storage_->uploads[0].key, "charts/call_1_2/a.png");
  EXPECT_NE(backend_->commands().back().rfind("rm -rf", 0), 0u);
}

TEST_F(WebChartToolTest, SandboxFailuresBecomeTheirMessage) {
  // A listed file that cannot be read.
  backend_->listing_response = {WORK_DIR + "/gone.png\n", 0, false};
  EXPECT_EQ(base::loads(call("..."))["error"], "No such file: '" + WORK_DIR + "/gone.png'");

  // A listing that is the backend's own error text is not taken for paths.
  backend_->listing_response = {"Error: sandbox sbx-fake is not running", 1, false};
  EXPECT_EQ(base::loads(call("..."))["error"], "Error: sandbox sbx-fake is not running");

  // A real backend whose sandbox was never created.
  auto unset = std::make_shared<platform::sandbox::E2BBackend>();
  host::Tool tool = _generate_charts_web_tool_generator(unset, storage_);
  Json answer = base::loads(tool.invoke({{"python_code", "..."}}, host::ToolRuntime{Json::object(), "c1", {}}));
  EXPECT_NE(answer["error"].get<std::string>().find("Sandbox ID not set"), std::string::npos);
}

TEST(WebChartScript, ModelCodeIsInsertedExactlyAsReceived) {
  for (const std::string code : {"x = 1\n", "if True:\r\n\tplt.plot([1])\r\n", "", "  indented()"}) {
    std::string script = _build_web_chart_script("/w", code, false);
    EXPECT_NE(script.find("\n# User code\n" + code + "\n\n# Ensure all figures are saved\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace velko::middleware::analyst

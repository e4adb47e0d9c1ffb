// `records` and `records stats` on the records of a real burn of simulated
// devices: the three formats, the filters, and the errors an operator meets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_fixture.h"

namespace ardentix::testing {
namespace {

class RecordsCliTest : public CliFixture {
 protected:
  RecordsCliTest() : CliFixture("records-cli") {}
  void SetUp() override {
    CliFixture::SetUp();
    WriteText(dir_ / "records.ini", "[RECORDS]\r\nStation=LINE1-ST4\r\n");
  }
  int Run(int (*command)(const cli::Args&, cli::Context&), const cli::Args& args, const std::string& sim = "0") {
    return CliFixture::Run(command, sim, args);
  }
  // E passes, F fails its SD write.
  void BurnTwo() {
    const std::string s = Samples({"--sd-kb", "64"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Run(cli::BurnCommand, {"--sd1", s + "/sample.img", "--flash", s + "/sample.vlr"},
                  R"({"devices":[{"letter":"E"},{"letter":"F","faults":[{"on":"sd-write"}]}]})"),
              1);
    EXPECT_NE(out_.str().find("records.sqlite (2 written, 0 waiting)"), std::string::npos) << out_.str();
  }
};

TEST_F(RecordsCliTest, ListsTheRecordsInEachFormat) {
  BurnTwo();
  ASSERT_EQ(Run(cli::RecordsCommand, {}), 0) << err_.str();
  const std::string table = out_.str();
  EXPECT_EQ(table.substr(0, 13), "Started (UTC)");
  EXPECT_NE(table.find("LINE1-ST4  E(0)"), std::string::npos) << table;
  EXPECT_NE(table.find("passed   Success!"), std::string::npos) << table;
  EXPECT_NE(table.find("failed   Fail to download data to SD card."), std::string::npos) << table;
  EXPECT_NE(table.find("\n2 record(s)\n"), std::string::npos) << table;

  ASSERT_EQ(Run(cli::RecordsCommand, {"--format", "csv"}), 0);
  std::istringstream csv(out_.str());
  std::string header, line;
  std::getline(csv, header);
  EXPECT_EQ(header.substr(0, 15), "id,started_utc,");
  int rows = 0;
  while (std::getline(csv, line)) ++rows;
  EXPECT_EQ(rows, 2);

  ASSERT_EQ(Run(cli::RecordsCommand, {"--format", "json", "--outcome", "failed"}), 0);
  const auto j = nlohmann::json::parse(out_.str());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["driveLetter"], "F");
  EXPECT_EQ(j[0]["station"], "LINE1-ST4");
  EXPECT_EQ(j[0]["sdImage"]["name"], "sample.img");
  EXPECT_EQ(j[0]["sdImage"]["sha256"].get<std::string>().size(), 64u);

  const std::string serial = j[0]["serial"];
  ASSERT_EQ(Run(cli::RecordsCommand, {"--serial", serial, "--format", "json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()).size(), 1u);
  ASSERT_EQ(Run(cli::RecordsCommand, {"--station", "OTHER", "--format", "json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()).size(), 0u);
  ASSERT_EQ(Run(cli::RecordsCommand, {"--since", "2999-01-01", "--format", "json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()).size(), 0u);
}

TEST_F(RecordsCliTest, StatsGiveYieldPerLetterAndStageTimes) {
  BurnTwo();
  ASSERT_EQ(Run(cli::RecordsCommand, {"stats"}), 0) << err_.str();
  const std::string table = out_.str();
  EXPECT_NE(table.find("2 record(s) of 2 unit(s): yield 50.0 %, first-pass yield 50.0 %"), std::string::npos)
      << table;
  EXPECT_NE(table.find("Per drive letter"), std::string::npos) << table;
  EXPECT_NE(table.find("Duplicate serials: 0"), std::string::npos) << table;

  ASSERT_EQ(Run(cli::RecordsCommand, {"stats", "--format", "json"}), 0);
  const auto j = nlohmann::json::parse(out_.str());
  EXPECT_EQ(j["total"]["units"], 2);
  EXPECT_EQ(j["perDriveLetter"][0]["key"], "E");
  EXPECT_EQ(j["perDriveLetter"][0]["yield"], 1.0);
  EXPECT_EQ(j["perDriveLetter"][1]["yield"], 0.0);
  EXPECT_EQ(j["stages"].size(), 5u);

  ASSERT_EQ(Run(cli::RecordsCommand, {"stats", "--format", "csv"}), 0);
  EXPECT_NE(out_.str().find("\r\ndrive,F,1,1,0,0,0.0000,0.0000,,,\r\n"), std::string::npos) << out_.str();
}

TEST_F(RecordsCliTest, LineSetupPrintsTheAdministratorsSql) {
  ASSERT_EQ(Run(cli::RecordsCommand, {"line-setup", "--role", "st04"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("CREATE TABLE IF NOT EXISTS unit_records ("), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("GRANT SELECT, INSERT ON unit_records TO st04;"), std::string::npos) << out_.str();
  EXPECT_TRUE(err_.str().empty()) << err_.str();
}

TEST_F(RecordsCliTest, ErrorsAreSaidWithTheirExitStatus) {
  struct Case {
    cli::Args args;
    int status;
    std::string said;
  };
  const Case noFile[] = {
      {{}, 1, "this station has no records yet"},
      {{"--from", "postgresql://127.0.0.1:1/none"}, 1, ""},
      {{"--from", "postgresql://line:s3cret@127.0.0.1:notaport/none"}, 1,
       "warning: a password on the command line can be read by every user"},
  };
  for (const Case& c : noFile) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(Run(cli::RecordsCommand, c.args), c.status);
    EXPECT_FALSE(err_.str().empty());
    EXPECT_NE(err_.str().find(c.said), std::string::npos) << err_.str();
    EXPECT_EQ(err_.str().find("s3cret"), std::string::npos) << err_.str();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "records.sqlite")) << "reading never creates the file";

  BurnTwo();
  const Case usage[] = {
      {{"--outcome", "ok"}, 2, "--outcome is passed or failed"},
      {{"--format", "xml"}, 2, "--format is table, csv or json"},
      {{"--since", "yesterday"}, 2, "--since takes a UTC time"},
      {{"--until"}, 2, "--until needs a value"},
      {{"stats", "--serial"}, 2, "--serial needs a value"},
      {{"list"}, 2, "unexpected argument \"list\""},
      {{"line-setup", "--role", "St-04"}, 2, "--role takes a lower-case name"},
      {{"line-setup", "--owner"}, 2, "unexpected argument \"--owner\""},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(Run(cli::RecordsCommand, c.args), c.status);
    EXPECT_NE(err_.str().find(c.said), std::string::npos) << err_.str();
    EXPECT_TRUE(out_.str().empty());
  }
}

}  // namespace
}  // namespace ardentix::testing

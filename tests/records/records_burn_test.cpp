// Records of whole burns on simulated devices: one per finished device with
// its fields, committed before the run ends, a failed write shown and
// written later, a duplicate serial on the row.
#include <chrono>
#include <cstdlib>
#include <set>

#include "burn/burn_engine.h"
#include "burnfiles/import.h"
#include "burnfiles/package.h"
#include "burnfiles/sample.h"
#include "burnfiles/sections.h"
#include "core/status_codes.h"
#include "records/burn_recorder.h"
#include "records/records_settings.h"
#include "records/sha256.h"
#include "core/temp_dir.h"
#include "records_fixture.h"
#include "station/station_fixture.h"

namespace ardentix::records {
namespace {

// 2026-12-10T08:00:00.000Z
constexpr int64_t kRunStartUtcMs = 1796889600000;

class RecordsBurnTest : public ardentix::testing::StationTest {
 protected:
  void Start(const std::string& simSpec) {
    file_ = dir_ / kRecordFileName;
    StartStation(simSpec);
    // The wall clock moves with the station's.
    recorder_ = std::make_unique<BurnRecorder>(*station_, file_, "LINE1-ST4",
                                               [this] { return kRunStartUtcMs + clock_.NowMs(); });
    engine_ = std::make_unique<BurnEngine>(*station_);
    engine_->SetRunObserver(recorder_.get());
  }
  void TearDown() override {
    if (engine_) engine_->WaitForWorkers();
    engine_.reset();
    recorder_.reset();
    StationTest::TearDown();
  }
  void ChooseFiles() {
    auto package = MakeSamplePackage(SamplePackageSpec{4096, 5000, 784});
    ASSERT_TRUE(package);
    package_ = *package;
    ardentix::testing::WriteText(dir_ / "sample.vlr", package_);
    const ImportResult r = ImportBurnPackage(station_->files(), dir_ / "sample.vlr");
    ASSERT_TRUE(r.ok) << r.detail;
    firmwareInfo_ = r.firmwareInfo;
    image_ = MakeSampleSdImage(200000);
    ardentix::testing::WriteText(dir_ / "card.img", image_);
    station_->files().sd1ImagePath = dir_ / "card.img";
    engine_->checkBoxes = RunSettings{1, 0, 1};
    engine_->OnCheckBoxesChanged();
  }
  void Burn() { BurnToEnd(*engine_); }
  // What a second process finds in the file now.
  std::vector<UnitRecord> Stored() {
    std::string error;
    auto store = RecordStore::OpenForReading(file_, error);
    std::vector<UnitRecord> out;
    EXPECT_TRUE(store && store->Find({}, out, error)) << error;
    return out;
  }
  static const UnitRecord* ByLetter(const std::vector<UnitRecord>& records, char letter) {
    for (const auto& r : records)
      if (r.DriveLetter == std::string(1, letter)) return &r;
    return nullptr;
  }
  void AddFault(char letter, const std::string& json) {
    char error[256] = {};
    ASSERT_EQ(QMR_SimAddFault(letter, json.c_str(), error, sizeof error), 1) << error;
  }

  std::filesystem::path file_;
  std::unique_ptr<BurnRecorder> recorder_;
  std::unique_ptr<BurnEngine> engine_;
  std::string package_, image_, firmwareInfo_;
};

// A compressed image with a block map: the record says which, both sizes,
// the mapped share, the map and the decoded image's hash.
TEST_F(RecordsBurnTest, TheRecordHoldsTheIdentityOfACompressedMappedImage) {
  if (std::system("command -v bmaptool zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "bmap-tools and zstd are needed";
  Start("1");
  ChooseFiles();
  engine_->checkBoxes = RunSettings{1, 0, 0};
  const std::string cd = "cd '" + dir_.string() + "' && ";
  ASSERT_EQ(std::system((cd + "bmaptool -q create -o card.img.bmap card.img && zstd -q -c card.img > card.img.zst").c_str()), 0);
  station_->files().sd1ImagePath = dir_ / "card.img.zst";
  Burn();
  const auto records = Stored();
  ASSERT_EQ(records.size(), 1u);
  const UnitRecord& r = records[0];
  EXPECT_EQ(r.Outcome, "passed");
  EXPECT_EQ(r.SdImageName, "card.img.zst");
  EXPECT_EQ(r.SdImageFormat, "zstd");
  EXPECT_EQ(r.SdImageSize, int64_t(std::filesystem::file_size(dir_ / "card.img.zst")));
  EXPECT_EQ(r.SdImageDecodedSize, int64_t(image_.size()));
  EXPECT_EQ(r.SdImageSha256, Sha256Hex(image_));
  EXPECT_EQ(r.SdBmapName, "card.img.bmap");
  EXPECT_EQ(r.SdBmapChecksum.size(), 64u);
  EXPECT_GT(r.SdImageMappedSize, 0);
  EXPECT_LE(r.SdImageMappedSize, int64_t(image_.size()));
  EXPECT_EQ(r.BytesWritten, r.SdImageMappedSize);
}

TEST_F(RecordsBurnTest, EveryFinishedDeviceHasARecordWithItsFields) {
  Start("3");
  station_->mutableSettings().WriteVerify = 1;
  ChooseFiles();
  AddFault('F', R"({"on":"flash-write","after":1})");
  // The run's end is told only once its records are in the file.
  size_t storedAtRunEnd = 0;
  engine_->SetRunEndedListener([&] { storedAtRunEnd = Stored().size(); });
  Burn();
  EXPECT_EQ(storedAtRunEnd, 3u);

  const auto records = Stored();
  ASSERT_EQ(records.size(), 3u);
  const auto reports = engine_->Reports();
  const auto info = InspectPackage(dir_ / "sample.vlr");
  ASSERT_TRUE(info);
  for (const DeviceReport& report : reports) {
    SCOPED_TRACE(report.letter);
    const UnitRecord* r = ByLetter(records, report.letter);
    ASSERT_TRUE(r);
    const bool failed = report.letter == 'F';
    EXPECT_EQ(r->Outcome, failed ? "failed" : "passed");
    EXPECT_EQ(r->ResultCode, failed ? status::kFlashWriteFailed : status::kSuccess);
    EXPECT_EQ(r->ResultText, StatusText(r->ResultCode));
    EXPECT_EQ(r->StageCode, report.stage);
    EXPECT_EQ(r->StageText, StatusText(report.stage));
    EXPECT_EQ(r->Station, "LINE1-ST4");
    EXPECT_EQ(r->Lun, 0);
    EXPECT_FALSE(r->Location.empty());
    EXPECT_EQ(r->Serial, report.serial);
    EXPECT_EQ(r->Serial.size(), 12u);
    EXPECT_EQ(r->FlashIdText, report.flashIdText);
    EXPECT_EQ(r->ChipType, "W25Q128");
    EXPECT_EQ(r->ClockMHz, 80);
    EXPECT_EQ(r->PackageName, "sample.vlr");
    EXPECT_EQ(r->PackageSize, int64_t(package_.size()));
    EXPECT_EQ(r->PackageChecksum, info->header.packageChecksum);
    EXPECT_EQ(r->FirmwareInfo, firmwareInfo_);
    EXPECT_TRUE(r->ReplacedSections.empty());
    EXPECT_EQ(r->SdImageName, "card.img");
    EXPECT_EQ(r->SdImageSize, int64_t(image_.size()));
    EXPECT_EQ(r->SdImageSha256, Sha256Hex(image_));
    EXPECT_EQ(r->SdImageFormat, "raw");
    EXPECT_EQ(r->SdImageDecodedSize, int64_t(image_.size()));
    EXPECT_EQ(r->SdImageMappedSize, 0);
    EXPECT_EQ(r->SdBmapName, "");
    EXPECT_TRUE(r->WriteVerify);
    EXPECT_FALSE(r->SaveSdFile);
    EXPECT_FALSE(r->DuplicateSerial);
    EXPECT_EQ(r->Mode, "batch");
    // F's flash write failed: its image counts as neither written nor verified.
    const int64_t flash = failed ? 0 : int64_t(package_.size());
    EXPECT_EQ(r->BytesWritten, int64_t(image_.size()) + flash);
    EXPECT_EQ(r->BytesVerified, int64_t(image_.size()) + flash);
    EXPECT_DOUBLE_EQ(r->SdWriteSeconds, double(report.stageMs.at("sd-write")) / 1000);
    EXPECT_DOUBLE_EQ(r->FlashEraseSeconds, double(report.stageMs.at("flash-erase")) / 1000);
    // Times measured on the station's clock, placed in UTC.
    EXPECT_EQ(r->StartedUtc, UtcText(kRunStartUtcMs + report.startedMs));
    EXPECT_EQ(r->EndedUtc, UtcText(kRunStartUtcMs + report.endedMs));
    EXPECT_LT(r->StartedUtc, r->EndedUtc);
  }
  std::set<std::string> ids, locations;
  for (const auto& r : records) ids.insert(r.Id), locations.insert(r.Location);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(locations.size(), 3u);
  EXPECT_TRUE(messages_.shown.empty());
}

// The image burned after a section was replaced is the assembled one: each
// record of it names the replaced sections, until another package comes in.
TEST_F(RecordsBurnTest, RecordsNameTheSectionsReplacedInTheImageBurned) {
  Start("1");
  ChooseFiles();
  ardentix::testing::WriteText(dir_ / "voice.bin", std::string(3000, 'V'));
  ASSERT_TRUE(ReplaceVoiceSection(station_->files(), dir_ / "voice.bin").ok);
  Burn();  // assembles the image with the new voice
  Burn();  // burns that image again
  const auto assembled = std::filesystem::file_size(station_->files().assembledImagePath);
  ASSERT_TRUE(ImportBurnPackage(station_->files(), dir_ / "sample.vlr").ok);
  Burn();
  const auto records = Stored();
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::string> voice = {"voice"};
  EXPECT_EQ(records[0].ReplacedSections, voice);
  EXPECT_EQ(records[1].ReplacedSections, voice);
  EXPECT_TRUE(records[2].ReplacedSections.empty());
  EXPECT_EQ(records[0].PackageSize, int64_t(assembled));
  EXPECT_EQ(records[2].PackageSize, int64_t(package_.size()));
}

TEST_F(RecordsBurnTest, AFailedWriteIsShownAndWrittenAtTheNextRunsEnd) {
  Start("1");
  ChooseFiles();
  Burn();  // creates the file with one record
  ASSERT_EQ(Stored().size(), 1u);
  ASSERT_EQ(testing::RefuseWrites(file_), "");
  Burn();
  EXPECT_FALSE(engine_->Running()) << "the run still ends";
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_NE(messages_.shown[0].find("1 device(s) could not be written"), std::string::npos) << messages_.shown[0];
  EXPECT_NE(messages_.shown[0].find("disk full"), std::string::npos) << messages_.shown[0];
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(recorder_->writer().Waiting(), 1u);

  ASSERT_EQ(testing::AllowWrites(file_), "");
  Burn();
  EXPECT_EQ(Stored().size(), 3u) << "the kept record and the new one";
  EXPECT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(station_->PassCount, 3);
}

TEST_F(RecordsBurnTest, ADuplicateSerialIsShownOnTheRowAndTheBurnStillPasses) {
  Start("1");
  ChooseFiles();
  // E's serial, passed before on another device.
  const std::string serial = SerialDigits(station_->FlashSerialCache('E'));
  {
    std::string error;
    auto store = RecordStore::Open(file_, error);
    ASSERT_TRUE(store) << error;
    std::vector<UnitRecord> earlier{testing::SampleRecord(1, serial, "passed")};
    earlier[0].Location = "USB#elsewhere&0";
    ASSERT_TRUE(store->Add(earlier, error)) << error;
  }
  Burn();
  ASSERT_EQ(engine_->Reports().at(0).serial, serial);
  EXPECT_EQ(RowTexts()[0], "1|E(0) :|Download OK|Success! - duplicate serial");
  EXPECT_EQ(station_->slots().GetDeviceOutcome('E'), BurnOutcome::Passed);
  EXPECT_EQ(station_->PassCount, 1);
  EXPECT_EQ(station_->FailCount, 0);
  const auto records = Stored();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE((records[0].Id == "id-1" ? records[1] : records[0]).DuplicateSerial);
  EXPECT_EQ(recorder_->tally().Duplicates, 1);

  // The same device burned again where it is: no longer a new duplicate
  // of its own, but still one of the earlier device.
  Burn();
  EXPECT_EQ(RowTexts()[0], "1|E(0) :|Download OK|Success! - duplicate serial");
}

TEST_F(RecordsBurnTest, AFileThatCannotBeOpenedIsSaidAndRecordsWait) {
  // A folder where the file should be.
  std::filesystem::create_directories(dir_ / kRecordFileName);
  Start("1");
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_NE(messages_.shown[0].find("cannot be written"), std::string::npos) << messages_.shown[0];
  ChooseFiles();
  Burn();
  EXPECT_EQ(recorder_->writer().Waiting(), 1u);
  EXPECT_EQ(messages_.shown.size(), 2u);
  // Once the file can be made, the next run's end writes the waiting record.
  std::filesystem::remove(file_);
  Burn();
  EXPECT_EQ(Stored().size(), 2u);
}

// A password in records.ini that other users can read is said once, as
// libpq does for its password file; the address is shown without it.
TEST_F(RecordsBurnTest, APasswordOthersCanReadIsWarnedOfAndNeverShown) {
  using P = std::filesystem::perms;
  struct Case {
    const char* name;
    std::string url;  // none of them valid: nothing starts sending
    P perms;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"URL password, readable by all", "postgresql://line:s3cret@host:notaport/db", P(0644), true},
      {"URL password, group only", "postgresql://line:s3cret@host:notaport/db", P(0640), true},
      {"URL password, owner only", "postgresql://line:s3cret@host:notaport/db", P(0600), false},
      {"key and value, readable by all", "host=h port=notaport password='s3cret'", P(0644), true},
      {"password in the query", "postgresql://line@host:notaport/db?password=s3cret", P(0644), true},
      {"no password", "postgresql://line@host:notaport/db", P(0644), false},
  };
  Start("1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ini = dir_ / kRecordsSettingsFileName;
    ardentix::testing::WriteText(ini, "[RECORDS]\nUrl=" + c.url + "\n");
    std::filesystem::permissions(ini, c.perms);
    messages_.shown.clear();
    recorder_->SendToLine(LoadRecordsSettings(dir_).Url);
    ASSERT_EQ(messages_.shown.size(), c.warned ? 2u : 1u);
    if (c.warned) {
      EXPECT_NE(messages_.shown[0].find("chmod 600"), std::string::npos) << messages_.shown[0];
    }
    EXPECT_NE(messages_.shown.back().find("not sent to the line's database"), std::string::npos);
    for (const auto& m : messages_.shown) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
}

TEST(RecordsSettings, StationNameAndUrlComeFromTheirOwnFile) {
  test::TempDir dir;
  SimulatedHost host;
  struct Case {
    std::string file;  // "" for no records.ini
    std::string station, url;
  };
  const Case cases[] = {
      {"", "simulated-station", ""},
      {"[RECORDS]\r\nStation=LINE2-ST04\r\nUrl=postgresql://line/db\r\n", "LINE2-ST04", "postgresql://line/db"},
      {"[records]\nurl = postgresql://x\n", "simulated-station", "postgresql://x"},
      {"[OTHER]\nStation=no\n", "simulated-station", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(dir.path() / kRecordsSettingsFileName);
    if (!c.file.empty()) ardentix::testing::WriteText(dir.path() / kRecordsSettingsFileName, c.file);
    std::string error;
    const RecordsSettings s = LoadRecordsSettings(dir.path(), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(RecordStationName(s.Station, host), c.station);
    EXPECT_EQ(s.Url, c.url);
  }
}

}  // namespace
}  // namespace ardentix::records

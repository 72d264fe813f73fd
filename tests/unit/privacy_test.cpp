/*
 * Tests the privacy choice stored as privacy.json in the data folder that GLIMWADE_HOME names,
 * read per member with defaults and saved with mode 0600 through a temporary file. When usage is
 * off, each save lists the valid install-id in usage-delete-pending and deletes the usage files.
 * The fixture gives each test a temporary folder, points GLIMWADE_HOME at its `data` subfolder and
 * gives a fake host that folder as its home. `get_privacy` and `set_privacy` go through the host,
 * while `read_privacy_choice` and `forget_usage_data` take the folder directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_host.h"
#include "store/privacy.h"
#include "test_env.h"

using namespace glimwade;
using test::ScopedEnv;
using test::TempDir;

namespace {

using test::exists;

// Two ids of the form `is_valid_install_id` accepts, so they are the ones written to the pending
// list.
const std::string kId1 = "3f1c2b7a-9d4e-4a6b-8c2d-1e5f7a9b0c3d";
const std::string kId2 = "0a1b2c3d-4e5f-4a7b-b8c9-d0e1f2a3b4c5";

// A data folder named by GLIMWADE_HOME and a host with a home folder.
class Privacy : public ::testing::Test {
 public:
  // The fake host must have a home folder for `get_privacy` and `set_privacy` to succeed. One test
  // resets it to see the failure.
  void SetUp() override { host.home_dir_ = t.path(); }
  std::string file(const std::string& name) const { return data + "/" + name; }
  // Creates the data folder first, since the fixture only names it and reading is expected to
  // create nothing.
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(data);
    test::write_text(file(name), text);
  }
  // The temporary name a save writes before renaming: the final path plus "." plus this process id
  // plus ".tmp". Tests occupy it to make a save fail.
  std::string tmp_of(const std::string& name) const {
    return file(name) + "." + std::to_string(::getpid()) + ".tmp";
  }

  TempDir t;
  // Members initialise in declaration order, so `t` must come before `data`, and `data` before
  // `home_env`, which reads its text.
  std::string data = t / "data";
  ScopedEnv home_env{"GLIMWADE_HOME", data.c_str()};
  test::FakeHost host;
};

}  // namespace

TEST_F(Privacy, ReadingFallsBackPerMemberAndForDamagedFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    bool chosen, updates, usage;
  } cases[] = {
      {nullptr, false, true, true},
      {R"({"chosen":"yes","updates":false})", false, false, true},
      {R"({"v":9,"chosen":true,"updates":false,"usage":false,"extra":1})", true, false, false},
      {R"([true,false])", false, true, true},
      {"not json", false, true, true},
      {"{}", false, true, true},
      {R"({"chosen":true,"usage":null})", true, true, true},
      {"{\"chosen\":true,\"x\":\"\xff\"}", false, true, true},  // not UTF-8
      {"", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Removing the folder before each case makes the file absent when `content` is null.
    std::filesystem::remove_all(data);
    if (c.content) put("privacy.json", c.content);
    PrivacyChoice p = read_privacy_choice(data);
    EXPECT_EQ(p.v, 1);
    EXPECT_EQ(p.chosen, c.chosen);
    EXPECT_EQ(p.updates, c.updates);
    EXPECT_EQ(p.usage, c.usage);
  }
}

TEST_F(Privacy, GetAnswersTheRecordInFieldOrder) {
  auto r = get_privacy(host);
  ASSERT_TRUE(r) << r.error();
  // The answer lists the members in the order v, chosen, updates, usage.
  EXPECT_EQ(r->dump(), R"({"v":1,"chosen":false,"updates":true,"usage":true})");
  EXPECT_FALSE(exists(data)) << "reading creates nothing";

  host.home_dir_.reset();
  auto no_home = get_privacy(host);
  ASSERT_FALSE(no_home);
  // Without a home folder the error text begins with "no home dir: ". `rfind` at position 0 checks
  // only that prefix.
  EXPECT_EQ(no_home.error().rfind("no home dir: ", 0), 0u);
}

TEST_F(Privacy, SetWritesTheFileWithModeAndKeepsUnnamedSwitches) {
  put("privacy.json", R"({"chosen":false,"updates":false,"usage":true})");
  // Any save marks the choice as made. Switches the arguments do not name keep their stored
  // values. The file is the compact JSON plus a line feed, mode 0600, with no temporary file left
  // behind.
  auto r = set_privacy(host, platform::Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"v":1,"chosen":true,"updates":false,"usage":true})");
  EXPECT_EQ(test::read_text(file("privacy.json")), "{\"v\":1,\"chosen\":true,\"updates\":false,\"usage\":true}\n");
  struct stat st;
  ASSERT_EQ(::stat(file("privacy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(tmp_of("privacy.json")));

  // A null `usage` counts as not given, so the stored true is kept.
  auto r2 = set_privacy(host, {{"updates", true}, {"usage", nullptr}});
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->dump(), R"({"v":1,"chosen":true,"updates":true,"usage":true})");
}

TEST_F(Privacy, SetCreatesAMissingDataFolder) {
  std::string deep = t / "x/y/data";
  // This ScopedEnv overrides the fixture's GLIMWADE_HOME until the test ends. The save creates
  // x/y/data below the temporary folder.
  ScopedEnv env("GLIMWADE_HOME", deep.c_str());
  ASSERT_TRUE(set_privacy(host, {{"updates", true}, {"usage", true}}));
  EXPECT_EQ(test::read_text(deep + "/privacy.json"), "{\"v\":1,\"chosen\":true,\"updates\":true,\"usage\":true}\n");
}

TEST_F(Privacy, TurningUsageOffListsTheIdentityAndDeletesTheUsageFiles) {
  // The id is stored with spaces and a line feed around it. The pending list receives it trimmed,
  // with one line feed.
  put("install-id", "  " + kId1 + "\n");
  put("usage-queue.jsonl", "{}\n");
  put("usage-days.json", "[]");
  put("mcp-clients.json", "{}");
  auto r = set_privacy(host, {{"usage", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"v":1,"chosen":true,"updates":true,"usage":false})");
  EXPECT_EQ(test::read_text(file("usage-delete-pending")), kId1 + "\n");
  // install-id, usage-queue.jsonl and usage-days.json are removed, while other files in the
  // folder, such as mcp-clients.json, stay.
  for (const char* gone : {"install-id", "usage-queue.jsonl", "usage-days.json"}) EXPECT_FALSE(exists(file(gone))) << gone;
  EXPECT_TRUE(exists(file("mcp-clients.json")));

  // Usage stays off: files the engine wrote since go again, the identity is
  // not listed twice.
  put("install-id", kId1);
  put("usage-days.json", "[]");
  // This save does not name usage, so it stays off. Deletion runs again on every such save, while
  // an id already listed is not appended a second time.
  ASSERT_TRUE(set_privacy(host, {{"updates", true}}));
  EXPECT_EQ(test::read_text(file("usage-delete-pending")), kId1 + "\n");
  EXPECT_FALSE(exists(file("install-id")));
  EXPECT_FALSE(exists(file("usage-days.json")));
}

TEST_F(Privacy, PendingListKeepsValidLinesTrimmedAndDropsTheRest) {
  struct Case {
    std::string pending;  // before
    std::string id;
    std::string expected;  // after; empty: file absent
  } cases[] = {
      {"\n  " + kId2 + "  \r\nnot an id\n", kId1, kId2 + "\n" + kId1 + "\n"},
      {kId2, kId1, kId2 + "\n" + kId1 + "\n"},             // no final line feed
      {kId1 + "\r\n", kId1, kId1 + "\r\n"},                // already listed: not rewritten
      {"\xff\xfe garbage", kId1, kId1 + "\n"},             // not UTF-8: empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    std::filesystem::remove_all(data);
    put("usage-delete-pending", c.pending);
    put("install-id", c.id);
    // In every case install-id is removed after being considered for the list.
    ASSERT_TRUE(forget_usage_data(data));
    EXPECT_EQ(test::read_text(file("usage-delete-pending")), c.expected);
    EXPECT_FALSE(exists(file("install-id")));
  }
}

TEST_F(Privacy, IdentitiesOfAnotherFormAreNotListedButFilesStillGo) {
  std::string upper = kId1;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // An upper-case id, one with version digit 1, and an empty file all fail the id form. No pending
  // file is created, yet the usage files are still deleted.
  for (const std::string& id : {upper, std::string("3f1c2b7a-9d4e-1a6b-8c2d-1e5f7a9b0c3d"), std::string("")}) {
    SCOPED_TRACE(id);
    put("install-id", id);
    put("usage-queue.jsonl", "{}");
    ASSERT_TRUE(forget_usage_data(data));
    EXPECT_FALSE(exists(file("usage-delete-pending")));
    EXPECT_FALSE(exists(file("install-id")));
    EXPECT_FALSE(exists(file("usage-queue.jsonl")));
  }
}

TEST(InstallId, ValidForm) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"3f1c2b7a-9d4e-4a6b-8c2d-1e5f7a9b0c3d", true},
      {"3f1c2b7a-9d4e-4a6b-bc2d-1e5f7a9b0c3d", true},
      {"3F1C2B7A-9D4E-4A6B-8C2D-1E5F7A9B0C3D", false},  // upper case
      {"3f1c2b7a-9d4e-1a6b-8c2d-1e5f7a9b0c3d", false},  // version 1
      {"3f1c2b7a-9d4e-4a6b-cc2d-1e5f7a9b0c3d", false},  // variant
      {"3f1c2b7a-9d4e-4a6b-8c2d-1e5f7a9b0c3", false},   // 35 characters
      {"3f1c2b7a9d4e-4a6b-8c2d-1e5f7a9b0c3d0", false},  // dash misplaced
      {"3f1c2b7g-9d4e-4a6b-8c2d-1e5f7a9b0c3d", false},  // not hex
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_install_id(c.text), c.valid) << c.text;
}

TEST_F(Privacy, SaveFailuresNameTheirStep) {
  struct Case {
    const char* what;
    // Prepares the fixture and answers the data folder to use.
    std::function<std::string(Privacy&)> setup;
    std::function<std::string(Privacy&)> expected;
  } cases[] = {
      {"data folder under a file",
       [](Privacy& p) {
         test::write_text(p.t / "file", "x");
         return p.t / "file/data";
       },
       [](Privacy& p) { return "cannot create " + (p.t / "file/data") + ": File exists (os error 17)"; }},
      {"temporary name taken by a folder",
       [](Privacy& p) {
         std::filesystem::create_directories(p.tmp_of("privacy.json"));
         return p.data;
       },
       [](Privacy& p) { return "cannot write " + p.tmp_of("privacy.json") + ": Is a directory (os error 21)"; }},
      {"privacy.json is a folder",
       [](Privacy& p) {
         std::filesystem::create_directories(p.file("privacy.json") + "/inner");
         return p.data;
       },
       [](Privacy& p) { return "cannot save " + p.file("privacy.json") + ": Is a directory (os error 21)"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what earlier cases left so each obstacle is the only one.
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(t / "file");
    std::string dir = c.setup(*this);
    ScopedEnv env("GLIMWADE_HOME", dir.c_str());
    auto r = set_privacy(host, {{"usage", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected(*this));
  }
}

TEST_F(Privacy, FailedPendingListKeepsUsageFilesButTheChoiceIsSaved) {
  put("install-id", kId1);
  put("usage-days.json", "[]");
  std::filesystem::create_directories(tmp_of("usage-delete-pending"));
  // The choice is saved before the pending list is written. So when the pending list's temporary
  // name is taken, the call fails with "cannot write" yet privacy.json already holds usage off and
  // chosen true. The usage files are deleted only after listing succeeds, so they remain.
  auto r = set_privacy(host, {{"usage", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write " + tmp_of("usage-delete-pending") + ": Is a directory (os error 21)");
  EXPECT_FALSE(read_privacy_choice(data).usage);
  EXPECT_TRUE(read_privacy_choice(data).chosen);
  EXPECT_TRUE(exists(file("install-id")));
  EXPECT_TRUE(exists(file("usage-days.json")));
}

TEST_F(Privacy, ArgumentsOfAnotherTypeAreRefused) {
  auto r = set_privacy(host, {{"usage", "no"}});
  ASSERT_FALSE(r);
  // An argument of the wrong type fails the whole call with this text, and nothing is written.
  EXPECT_EQ(r.error(), "invalid args `usage` for command `set_privacy`: invalid type: string \"no\", expected a boolean");
  EXPECT_FALSE(exists(file("privacy.json")));
}

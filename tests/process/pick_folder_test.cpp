// pick_folder through the dispatcher with the dialog run as a program (the
// seam the native dialog fills in the application): the title reaches the
// program as one argument and in GLIMWADE_PICK_TITLE, never through a
// shell; every failure answers null.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bridge/dispatcher.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "platform/folder_dialog.h"
#include "shell/quit.h"
#include "test_env.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::TempDir;

namespace {

const char* kSetupPage = "glimwade-app://localhost/index.html";

class PickFolder : public ::testing::Test {
 protected:
  PickFolder() : host(dir.path()) {
    host.manage_state(std::make_shared<AppState>());
    host.manage_state(std::make_shared<quit::Guard>());
    test::serve_app_commands(host);
    std::filesystem::create_directories(dir / "Sites/My Site");
  }
  ~PickFolder() override { platform::set_folder_dialog(nullptr); }

  // A chooser program: records its arguments and GLIMWADE_PICK_TITLE, then
  // runs `body`.
  std::string chooser(const std::string& body) {
    const std::string path = dir / ("chooser" + std::to_string(++n));
    test::write_text(path, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" \"$GLIMWADE_PICK_TITLE\" > '" + (dir / "seen") +
                               "'\nprintf 'noise\\n' >&2\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  Result<platform::AnswerJson> pick(const platform::Json& args, const std::string& program) {
    platform::set_folder_dialog(platform::program_folder_dialog(program));
    return host.invoke("main", kSetupPage, "pick_folder", args);
  }

  TempDir dir;
  FakeHost host;
  int n = 0;
};

TEST_F(PickFolder, AnswersTheChosenFolderOrNull) {
  const std::string sites = dir / "Sites";
  struct Case {
    const char* name;
    std::string body;
    platform::AnswerJson answer;
  } cases[] = {
      {"chosen with a slash", "printf '%s/\\n' '" + sites + "'", sites},
      {"chosen after blank lines", "printf '\\n \\n%s\\nmore\\n' '" + sites + "/My Site'", sites + "/My Site"},
      {"the root", "echo /", "/"},
      {"cancelled", "exit 1", nullptr},
      {"chosen but failed", "echo '" + sites + "'; exit 3", nullptr},
      {"killed", "kill -9 $$", nullptr},
      {"nothing printed", "exit 0", nullptr},
      {"a folder deleted meanwhile", "echo '" + (dir / "gone") + "'", nullptr},
      {"a relative answer", "echo Sites", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pick(platform::Json::object(), chooser(c.body));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer);
  }
  // A chooser that is missing, or not a program.
  for (const std::string& program : {dir / "no-such-chooser", dir / "Sites"}) {
    auto r = pick(platform::Json::object(), program);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null()) << program;
  }
  // Nothing installed at all.
  platform::set_folder_dialog(nullptr);
  auto none = host.invoke("main", kSetupPage, "pick_folder");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
}

TEST_F(PickFolder, TheTitleIsOneArgumentAndNeverRunAsShellText) {
  const std::string marker = dir / "pwned";
  struct Case {
    platform::Json args;
    std::string seen;
  } cases[] = {
      {platform::Json::object(), "1|Choose a folder|Choose a folder|"},
      {{{"title", nullptr}}, "1|Choose a folder|Choose a folder|"},
      {{{"title", "Pick\nproject"}}, "1|Pickproject|Pickproject|"},
      {{{"title", "$(touch " + marker + ") `touch " + marker + "` '\"; x"}},
       "1|$(touch " + marker + ") `touch " + marker + "` '\"; x|$(touch " + marker + ") `touch " + marker +
           "` '\"; x|"},
      {{{"title", "-e do shell script"}}, "1|-e do shell script|-e do shell script|"},
  };
  for (const auto& c : cases) {
    auto r = pick(c.args, chooser("exit 1"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_text(dir / "seen"), c.seen);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A title of the wrong kind is the bridge's argument error.
  auto wrong = host.invoke("main", kSetupPage, "pick_folder", {{"title", 5}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid args `title` for command `pick_folder`: invalid type: integer `5`, expected a string");
}

TEST_F(PickFolder, TwoOpenDialogsAnswerTheirOwnCallers) {
  // Each dialog waits for its own release file; no time-out applies.
  const std::string a = dir / "Sites", b = dir / "Sites/My Site";
  const std::string program_a = chooser("while [ ! -e '" + (dir / "release-A") + "' ]; do sleep 0.02; done; echo '" + a + "'");
  const std::string program_b = chooser("while [ ! -e '" + (dir / "release-B") + "' ]; do sleep 0.02; done; echo '" + b + "'");
  platform::set_folder_dialog([&](const std::string& title) {
    return platform::program_folder_dialog(title == "A" ? program_a : program_b)(title);
  });
  std::optional<Result<platform::AnswerJson>> first, second;
  std::atomic<bool> first_done{false};
  std::thread ta([&] {
    first = host.invoke("main", kSetupPage, "pick_folder", {{"title", "A"}}, 60000);
    first_done = true;
  });
  std::thread tb([&] { second = host.invoke("main", kSetupPage, "pick_folder", {{"title", "B"}}, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::write_text(dir / "release-B", "");
  tb.join();
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, b);
  EXPECT_FALSE(first_done.load());
  test::write_text(dir / "release-A", "");
  ta.join();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(**first, a);
}

}  // namespace

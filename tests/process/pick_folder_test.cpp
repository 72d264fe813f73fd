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
#include "store/permissions.h"
#include "test_env.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::TempDir;

namespace {

const char* kSetupPage = "glimwade-app://localhost/index.html";

// The application's table grants pick_folder to the main window alone; here
// every window has the main window's rights.
class MainWindowRights final : public platform::CallPermissions {
 public:
  bool allows(const std::string&, const std::string& page_url, const std::string& command) const override {
    return test::app_permissions().allows("main", page_url, command);
  }
  std::string refusal(const std::string& command) const override { return PermissionTable::refusal_text(command); }
  bool is_app_page(const std::string& url) const override { return test::app_permissions().is_app_page(url); }
};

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

// One dialog per window: a window's second call while its dialog is open
// answers null at once (it would hold one of the window's call slots for as
// long as the dialog stays open); another window's dialog answers its own
// caller, and the window may ask again once its dialog has answered.
TEST_F(PickFolder, OneOpenDialogPerWindowAndEachAnswersItsOwnCaller) {
  // Each dialog waits for its own release file; no time-out applies.
  const std::string a = dir / "Sites", b = dir / "Sites/My Site";
  auto waits_for = [&](const std::string& name, const std::string& answer) {
    return chooser("while [ ! -e '" + (dir / name) + "' ]; do sleep 0.02; done; echo '" + answer + "'");
  };
  const std::string program_a = waits_for("release-A", a), program_b = waits_for("release-B", b);
  host.permissions = std::make_shared<MainWindowRights>();
  platform::WindowSpec other;
  other.label = "other";
  other.url = platform::WindowUrl::App("index.html");
  ASSERT_TRUE(host.create_window(other).ok());
  std::atomic<int> shown{0};
  auto shown_reaches = [&](int n) {
    for (int i = 0; i < 500 && shown.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return shown.load() == n;
  };
  platform::set_folder_dialog([&](const std::string& title) {
    ++shown;
    return platform::program_folder_dialog(title == "A" ? program_a : program_b)(title);
  });
  std::optional<Result<platform::AnswerJson>> first, second;
  std::atomic<bool> first_done{false};
  std::thread ta([&] {
    first = host.invoke("main", kSetupPage, "pick_folder", {{"title", "A"}}, 60000);
    first_done = true;
  });
  ASSERT_TRUE(shown_reaches(1));
  // The same window again: null at once, no second dialog.
  auto again = host.invoke("main", kSetupPage, "pick_folder", {{"title", "A"}}, 5000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(shown.load(), 1);
  // Another window has a dialog of its own.
  std::thread tb([&] { second = host.invoke("other", kSetupPage, "pick_folder", {{"title", "B"}}, 60000); });
  ASSERT_TRUE(shown_reaches(2));
  test::write_text(dir / "release-B", "");
  tb.join();
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(**second, b);
  EXPECT_FALSE(first_done.load());
  test::write_text(dir / "release-A", "");
  ta.join();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(**first, a);
  // The window's dialog has answered: it may ask again.
  auto later = host.invoke("main", kSetupPage, "pick_folder", {{"title", "A"}}, 60000);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(*later, a);
  EXPECT_EQ(shown.load(), 3);
}

}  // namespace

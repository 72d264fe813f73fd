// The quit question script, run in Node against stand-ins of the page's
// hooks and of the host's page API.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/quit.h"
#include "test_env.h"

namespace glimwade::quit {
namespace {

using nlohmann::json;

// Runs `setup`, then the script, then `after` (once the script's own work is
// done); answers what the page sent through quit_reply and what confirmQuit
// was given, as {"replies": [...], "payload": ..., "error": ...}.
json run_in_node(const std::string& setup, const std::string& script, const std::string& after = "") {
  // The harness makes `window` the global object and installs the page API under kPageApiObject.
  // Its invoke records every call in replies and resolves. An unhandled rejection prints an error
  // and exits with 3, so a rejection the script leaves uncaught fails the test. An exception while
  // running the script is kept as error. The outer timeout runs `after` once the script's
  // synchronous work is done. The inner one prints the result a turn later, so promise callbacks
  // started by `after` have settled by then.
  test::TempDir tmp;
  std::string harness =
      "globalThis.window = globalThis;\n"
      "const replies = []; let payload = null; let callback = null;\n"
      "process.on('unhandledRejection', (e) => { console.log(JSON.stringify({error: 'unhandled: ' + e})); process.exit(3); });\n"
      "const API = '" + std::string(platform::kPageApiObject) + "';\n"
      "window[API] = { invoke(cmd, args) { replies.push({cmd, args}); return Promise.resolve(null); } };\n" +
      setup + "\n"
      "let error = null;\n"
      "try { eval(require('fs').readFileSync(process.argv[2], 'utf8')); } catch (e) { error = String(e); }\n"
      "setTimeout(() => {\n" +
      after +
      "\n  setTimeout(() => console.log(JSON.stringify({replies, payload, error})), 0);\n"
      "}, 0);\n";
  test::write_text(tmp / "harness.js", harness);
  test::write_text(tmp / "quit.js", script);
  platform::Command cmd;
  cmd.program = test::node_exe();
  cmd.args = {tmp / "harness.js", tmp / "quit.js"};
  auto out = platform::output(cmd);
  // Both a failed start and output that is not JSON are folded into an "error" field, so a
  // caller's check that error is null catches them too.
  if (!out) return json{{"error", "spawn: " + out.error()}};
  // Parsing runs without exceptions: bad text gives a discarded value instead of throwing.
  auto parsed = json::parse(out->stdout_text, nullptr, false);
  if (parsed.is_discarded()) return json{{"error", "output: " + out->stdout_text + out->stderr_text}};
  return parsed;
}

// Each reply must be a quit_reply for id 42, the id every test here passes to
// quit_question_script. The answers are collected in the order they were sent.
std::vector<std::string> answers(const json& result) {
  std::vector<std::string> list;
  for (const auto& r : result["replies"]) {
    EXPECT_EQ(r["cmd"], "quit_reply");
    EXPECT_EQ(r["args"]["id"], 42);
    list.push_back(r["args"]["answer"].get<std::string>());
  }
  return list;
}

TEST(QuitScriptInNode, AnswersByThePageHook) {
  const std::string script = quit_question_script(42, {{"collect", "Shop"}});
  struct Case {
    std::string name;
    std::string setup;
    std::string after;
    std::vector<std::string> expected;
  };
  // This prefix stores the payload and the callback and leaves the function body open. Each case
  // closes it with its own return.
  const std::string confirm = "window.glimwade = { shell: { confirmQuit(p, cb) { payload = p; callback = cb; ";
  // When confirmQuit is missing, not callable, throws, or returns a falsy value, the script
  // answers "quit" at once. A truthy return, either true or 1, answers "shown", and the boolean
  // later given to the callback picks "stay" or "quit".
  const std::vector<Case> cases = {
      {"no hook object", "", "", {"quit"}},
      {"shell without confirmQuit", "window.glimwade = { shell: {} };", "", {"quit"}},
      {"confirmQuit not a function", "window.glimwade = { shell: { confirmQuit: 1 } };", "", {"quit"}},
      {"confirmQuit throws", confirm + "throw new Error('boom'); } } };", "", {"quit"}},
      {"confirmQuit answers false", confirm + "return false; } } };", "", {"quit"}},
      {"shown, then the user stays", confirm + "return true; } } };", "callback(false);", {"shown", "stay"}},
      {"shown, then the user quits", confirm + "return 1; } } };", "callback(true);", {"shown", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json result = run_in_node(c.setup, script, c.after);
    ASSERT_TRUE(result["error"].is_null()) << result.dump();
    EXPECT_EQ(answers(result), c.expected);
  }
}

TEST(QuitScriptInNode, PayloadArrivesIntactWhateverTheSiteTexts) {
  // These texts hold tags that close a script element, line and paragraph separators, quotes, a
  // backslash, template syntax and non-ASCII UTF-8 bytes. The payload must arrive equal, as JSON,
  // to quit_question_payload for the same jobs.
  const std::vector<JobSummary> jobs = {
      {"rebuild", "</script><script>alert(1)</script>"},
      {"collect", "line\u2028sep\u2029para \"quoted\" back\\slash ${x} `tick`"},
      {"collect", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
  };
  json result = run_in_node("window.glimwade = { shell: { confirmQuit(p) { payload = p; return true; } } };",
                            quit_question_script(42, jobs));
  ASSERT_TRUE(result["error"].is_null()) << result.dump();
  json expected = json::parse(quit_question_payload(jobs));
  EXPECT_EQ(result["payload"], expected);
  EXPECT_EQ(answers(result), std::vector<std::string>{"shown"});
}

TEST(QuitScriptInNode, AMissingOrFailingPageApiIsHarmless) {
  const std::string script = quit_question_script(42, {{"collect", "Shop"}});
  // With no page API at all, the script sends nothing and throws nothing.
  json without = run_in_node("delete window[API];", script);
  EXPECT_TRUE(without["error"].is_null()) << without.dump();
  EXPECT_TRUE(without["replies"].empty());
  // A rejected reply must not reach the harness's unhandledRejection handler. The quit answer was
  // still sent once.
  json rejecting = run_in_node(
      "window[API] = { invoke(cmd, args) { replies.push({cmd, args}); return Promise.reject('refused'); } };",
      script);
  EXPECT_TRUE(rejecting["error"].is_null()) << rejecting.dump();
  EXPECT_EQ(answers(rejecting), std::vector<std::string>{"quit"});
  // An invoke that throws at once must not make the script itself throw.
  json throwing = run_in_node("window[API] = { invoke() { throw new Error('gone'); } };", script);
  EXPECT_TRUE(throwing["error"].is_null()) << throwing.dump();
}

}  // namespace
}  // namespace glimwade::quit

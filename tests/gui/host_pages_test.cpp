// The embedded setup and Settings pages in the real WebKitGTK window, served
// from the built-in asset store with the shell's policy: at the smallest
// main window (its web view at least 390 x 540 under the menu bar), at
// 1360 x 900 and at the Settings window's size and minimum, light and dark,
// nothing overflows sideways or is cut, the privacy card's Continue shows
// without scrolling, and every face the shown text uses is the embedded one,
// loaded. (The application tests keep screenshots of the real window.)
#include <cstdlib>

#include "host_test_util.h"
#include "store/assets.h"

namespace glimwade::test {
namespace {

// The page reports through the one command it calls anyway.
const char* kMeasure = R"JS((function () {
  var setupPage = !!document.getElementById('setup');
  var ready = setupPage ? !document.getElementById('step-privacy').hidden
                        : document.getElementById('upd-version').textContent !== '\u2026';
  if (!ready) { window.glimwadeHost.invoke('status', {measure: {ready: false}}); return; }
  // A face starts loading only when laid-out text needs it: lay the page out
  // first, so the faces the text just put in (the version line's) have
  // started. Then each started face is waited for through its own promise:
  // WebKit reports a swap face still on its way as "error" (its block period
  // is over), so the status alone only means something once the face settled.
  void document.documentElement.getBoundingClientRect();
  document.fonts.ready.then(function () {
    var faces = [];
    document.fonts.forEach(function (f) { faces.push(f); });
    return Promise.all(faces.map(function (f) {
      return f.status === 'unloaded' ? null : f.loaded.then(null, function () {});
    })).then(function () { return faces; });
  }).then(function (faces) {
    var fonts = {};
    faces.forEach(function (f) { fonts[f.family.replace(/"/g, '') + ' ' + f.weight] = f.status; });
    // The faces the shown text asks for: the first family of its stack at
    // its weight, with the status of the face that serves it ("none" when
    // no face does).
    var used = {};
    var walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (var n = walk.nextNode(); n; n = walk.nextNode()) {
      var el = n.parentElement;
      if (!n.textContent.trim() || !el || !el.getClientRects().length || el.closest('[hidden], .sr-only')) continue;
      var cs = getComputedStyle(el);
      var family = cs.fontFamily.split(',')[0].replace(/["']/g, '').trim();
      var weight = Number(cs.fontWeight);
      var face = faces.filter(function (f) {
        var w = String(f.weight).split(' ').map(Number);
        return f.family.replace(/"/g, '') === family && weight >= w[0] && weight <= (w[1] || w[0]);
      })[0];
      used[family + ' ' + weight] = face ? face.status : 'none';
    }
    // Controls that something cuts: a box that hides its overflow and does
    // not hold the whole control (inside a column that scrolls up and down
    // only its sides count), or a column that scrolls sideways.
    var cut = [];
    document.querySelectorAll('button, a[href], [role=tab], .track').forEach(function (c) {
      if (!c.getClientRects().length) return;
      var r = c.getBoundingClientRect(), scrolled = false;
      for (var a = c.parentElement; a; a = a.parentElement) {
        var o = getComputedStyle(a);
        if (o.overflowX === 'visible') continue;
        var b = a.getBoundingClientRect();
        if (o.overflowY === 'auto' || o.overflowY === 'scroll') scrolled = true;
        if ((o.overflowX === 'hidden' || o.overflowX === 'clip') &&
            (r.left < b.left - 0.5 || r.right > b.right + 0.5 || (!scrolled && (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5))))
          cut.push((c.id || c.textContent.trim()) + ' cut by ' + (a.className || a.tagName));
        else if (a.scrollWidth > a.clientWidth + 1) cut.push((c.id || c.textContent.trim()) + ': ' + (a.className || a.tagName) + ' scrolls sideways');
      }
    });
    var de = document.documentElement;
    var cont = document.getElementById('btn-privacy-continue');
    window.glimwadeHost.invoke('status', {measure: {
      ready: true,
      innerWidth: innerWidth, innerHeight: innerHeight,
      scrollWidth: de.scrollWidth, scrollHeight: de.scrollHeight,
      continueBottom: cont ? cont.getBoundingClientRect().bottom : 0,
      fonts: fonts,
      used: used,
      cut: cut,
      dark: matchMedia('(prefers-color-scheme: dark)').matches,
      body: getComputedStyle(document.body).backgroundColor,
      supports: CSS.supports('color', 'light-dark(#000, #fff)') && CSS.supports('color', 'color-mix(in srgb, red 50%, blue)')
    }});
  });
})();)JS";

// Answers of a fresh home: the privacy card shows and waits.
platform::CommandHandler fresh_shell(Recorder& rec) {
  return [&rec](platform::Invocation inv) {
    rec.add_call(Call{inv.command, inv.args, inv.window_label, inv.page_url});
    if (inv.command == "status")
      return inv.respond(Json{{"version", "0.6.3"}, {"runtimeError", nullptr}, {"runsFrom", nullptr},
                              {"canMove", false}, {"updateAvailable", nullptr}, {"updateFeed", true}});
    if (inv.command == "get_privacy")
      return inv.respond(Json{{"v", 1}, {"chosen", false}, {"updates", true}, {"usage", true}});
    inv.respond(Json(nullptr));
  };
}

struct PageCase {
  const char* name;
  const char* page;
  int width, height;
};

class HostPages : public ::testing::TestWithParam<PageCase> {
 protected:
  static void SetUpTestSuite() {
    start_watchdog(150);
    // WebKitGTK follows the GTK theme's dark variant for prefers-color-scheme.
    if (const char* dark = std::getenv("GLIMWADE_TEST_DARK"); dark && *dark == '1') setenv("GTK_THEME", "Adwaita:dark", 1);
    HostRunner::instance().start(AssetStore::embedded());
  }
  static void TearDownTestSuite() { HostRunner::instance().stop(); }
  void TearDown() override {
    if (host().has_window("main")) {
      host().close("main");
      EXPECT_TRUE(eventually([&] { return !host().has_window("main"); }));
    }
  }
  platform::WindowHost& host() { return HostRunner::instance().host(); }

  // Opens the page in a window whose web view is the case's size (the
  // smallest main window sets its minimum to that size too), measures it.
  std::optional<Json> open_and_measure(const PageCase& c, const std::string& title) {
    host().register_command_handler(fresh_shell(rec));
    auto spec = spec_for("main", platform::WindowUrl::App(c.page), rec);
    spec.title = title;
    spec.inner_size = {double(c.width), double(c.height)};
    spec.min_inner_size = platform::Size{double(c.width), double(c.height)};
    EXPECT_TRUE(host().create_window(spec).ok());
    EXPECT_TRUE(rec.wait_load("main", c.page));
    std::optional<Json> got;
    eventually(
        [&] {
          rec.clear();
          (void)host().eval_script("main", kMeasure);
          auto call = rec.wait_call([](const Call& k) { return k.command == "status" && k.args.contains("measure"); }, 3s);
          if (call && call->args["measure"].value("ready", false)) got = call->args["measure"];
          return got.has_value();
        },
        20s);
    return got;
  }

  Recorder rec;
};

void check_page(const PageCase& c, const Json& m, bool dark) {
  SCOPED_TRACE(m.dump());
  EXPECT_TRUE(m["supports"].get<bool>()) << "the web view lacks light-dark() or color-mix()";
  EXPECT_GE(m["innerWidth"].get<int>(), c.width) << "the web view is narrower than its minimum";
  EXPECT_GE(m["innerHeight"].get<int>(), c.height) << "the web view is shorter than its minimum";
  EXPECT_LE(m["scrollWidth"].get<int>(), m["innerWidth"].get<int>()) << "the page overflows sideways";
  EXPECT_EQ(m["fonts"].value("Manrope 200 800", ""), "loaded");
  // Every face the shown text uses has loaded: one still "unloaded" (or
  // missing) means that text is drawn in a fallback face.
  ASSERT_FALSE(m["used"].empty());
  for (const auto& [face, state] : m["used"].items()) EXPECT_EQ(state, "loaded") << face;
  EXPECT_EQ(m["cut"], Json::array()) << "controls cut at " << c.width << " x " << c.height;
  EXPECT_EQ(m["dark"].get<bool>(), dark);
  if (std::string(c.page) == "index.html") {
    EXPECT_LE(m["continueBottom"].get<double>(), m["innerHeight"].get<double>()) << "Continue is below the fold";
    EXPECT_LE(m["scrollHeight"].get<int>(), m["innerHeight"].get<int>()) << "the privacy card needs scrolling";
    EXPECT_EQ(m["body"], dark ? "rgb(11, 11, 11)" : "rgb(242, 237, 223)");
  } else {
    EXPECT_TRUE(m["used"].contains("IBM Plex Mono 400")) << "the version line's face";
  }
}

TEST_P(HostPages, FitsAndUsesTheEmbeddedFonts) {
  const PageCase& c = GetParam();
  const bool dark = std::getenv("GLIMWADE_TEST_DARK") && *std::getenv("GLIMWADE_TEST_DARK") == '1';
  const std::string title = std::string("glimwade-pages-") + c.name;
  auto m = open_and_measure(c, title);
  ASSERT_TRUE(m) << "the page never reported its measures";
  check_page(c, *m, dark);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostPages,
                         ::testing::Values(PageCase{"setup_390x540", "index.html", 390, 540},
                                           PageCase{"setup_1360x900", "index.html", 1360, 900},
                                           PageCase{"settings_760x540", "settings.html", 760, 540},
                                           PageCase{"settings_640x480", "settings.html", 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each appearance is this binary run again on the sizes above, the dark one
// with the GTK theme's dark variant (one host per process).
TEST(HostPagesRun, LightAppearance) {
  int status = run_self("Sizes/HostPages.*", {{"GLIMWADE_TEST_DARK", "0"}});
  EXPECT_TRUE(exited_with(status, 0)) << "the light run failed (status " << status << ")";
}

TEST(HostPagesRun, DarkAppearance) {
  int status = run_self("Sizes/HostPages.*", {{"GLIMWADE_TEST_DARK", "1"}});
  EXPECT_TRUE(exited_with(status, 0)) << "the dark run failed (status " << status << ")";
}

}  // namespace
}  // namespace glimwade::test

// The opener of saved pages, web locations and internet shortcuts.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "links/opener.h"
#include "test_env.h"
#include "unprivileged.h"

using namespace glimwade;
using glimwade::test::TempDir;
using glimwade::test::write_text;

namespace {

// Comparing names instead of enum values makes a failure print readable text. "?" covers values
// outside the enum.
const char* kind_name(LinkFileKind k) {
  switch (k) {
    case LinkFileKind::NotLinkFile: return "not a link file";
    case LinkFileKind::NoAddress: return "no address";
    case LinkFileKind::Address: return "address";
  }
  return "?";
}

}  // namespace

// Only the last component counts, and a trailing slash is ignored. The extension is lowercased. A
// name that is only a dot-file or ".." has none, while a trailing dot gives "" and "..html" gives
// "html". The name made of the bytes \xFF and \xFE also gives nullopt.
TEST(Opener, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  } cases[] = {
      {"/a/page.HTML", "html"},   {"/a/b.c/page", std::nullopt}, {"/a/.webloc", std::nullopt},
      {"/a/..", std::nullopt},    {"/a/x.tar.URL", "url"},       {"rel/site.Webloc", "webloc"},
      {"/a/noext.", ""},          {"/a/page.html/", "html"},     {"/a/\xFF.\xFE", std::nullopt},
      {"/a/..html", "html"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_file_extension(c.path), c.ext) << c.path;
}

TEST(Opener, DecodeEntitiesRunsEachReplacementOnce) {
  // Five entities are decoded. Others, like &apos;, &#34; and &nbsp;, are left as written.
  EXPECT_EQ(decode_entities("a&amp;b &quot;q&quot; &#39;s&#39; &lt;t&gt;"), "a&b \"q\" 's' <t>");
  // &amp; comes last: "&amp;lt;" becomes "&lt;" and stays so.
  EXPECT_EQ(decode_entities("&amp;lt;"), "&lt;");
  EXPECT_EQ(decode_entities("&apos;&#34;&nbsp;"), "&apos;&#34;&nbsp;");
}

TEST(Opener, FindTagsReadsAttributes) {
  // The tag name matches regardless of case but only as a whole word, so <linked> is skipped.
  // Attribute names are lowercased, values keep their case and are entity-decoded, and an unquoted
  // value ends at white space. A bare attribute gets "", and "=" may have spaces around it. A bare
  // <link> gives an empty attribute list.
  auto tags = find_tags("<LINK REL='Canonical' HREF='https://a.example/?x=1&amp;y=2' / ><linked rel=x>"
                        "<link\thref=\"h\" rel=a b disabled =  v2><link>",
                        "link");
  ASSERT_EQ(tags.size(), 3u);
  TagAttributes first = {{"rel", "Canonical"}, {"href", "https://a.example/?x=1&y=2"}};
  EXPECT_EQ(tags[0], first);
  TagAttributes second = {{"href", "h"}, {"rel", "a"}, {"b", ""}, {"disabled", "v2"}};
  EXPECT_EQ(tags[1], second);
  EXPECT_TRUE(tags[2].empty());
  // No ">" after the name: the search ends.
  EXPECT_TRUE(find_tags("<meta content=x", "meta").empty());
  // Unicode white space after the name counts (U+00A0).
  EXPECT_EQ(find_tags("<base\xC2\xA0href=x>", "base").size(), 1u);
  // An unterminated quote runs to the end of the attribute text.
  EXPECT_EQ(find_tags("<base href='https://x.example>", "base")[0][0].second, "https://x.example");
}

TEST(Opener, TextRulesOfTheThreeKinds) {
  struct Case {
    const char* what;
    // A pointer to the rule lets the three parsers share one table.
    std::optional<std::string> (*rule)(std::string_view);
    std::string text;
    std::optional<std::string> address;
  } cases[] = {
      {"webloc", webloc_link,
       "<plist><dict><key>URL</key><string>https://A.example/p?a=1&amp;b=2</string></dict></plist>",
       "https://a.example/p?a=1&b=2"},
      {"webloc without key", webloc_link, "<string>https://a.example/</string>", std::nullopt},
      {"webloc ftp", webloc_link, "<key>URL</key><string>ftp://a.example/</string>", std::nullopt},
      {"webloc unterminated", webloc_link, "<key>URL</key><string>https://a.example/", std::nullopt},
      {"url key before the section", url_file_link,
       "URL=https://outside.example/\r\n[InternetShortcut]\r\n  url = https://inside.example/x \r\n",
       "https://inside.example/x"},
      {"url first key is ftp", url_file_link, "[internetshortcut]\nURL=ftp://a.example/\nURL=https://b.example/\n",
       std::nullopt},
      {"url other section ends it", url_file_link, "[InternetShortcut]\n[Other]\nURL=https://a.example/\n",
       std::nullopt},
      {"url header with spaces", url_file_link, "[InternetShortcut ]\nURL=https://a.example/\n", std::nullopt},
      {"url skips other keys", url_file_link, "[InternetShortcut]\nIconIndex=0\nnoequals\nUrl=http://a.example\n",
       "http://a.example/"},
      {"html saved-from", html_link,
       "<!-- saved from url=(0027)https://saved.example/page-->\n<link rel=canonical href=https://c.example/>",
       "https://saved.example/page"},
      {"html relative canonical, og:url", html_link,
       "<link rel=canonical href=/relative><meta property=og:url content=https://og.example/a>",
       "https://og.example/a"},
      {"html alternate canonical", html_link, "<link rel=\"Alternate Canonical\" href=https://c.example/>",
       "https://c.example/"},
      {"html canonicals is not canonical", html_link,
       "<link rel=canonicals href=https://c.example/><base href=https://base.example/>", "https://base.example/"},
      {"html capital link tag", html_link, "<LINK REL=CANONICAL HREF='https://C.example/Q?a=1&amp;B=2'>",
       "https://c.example/Q?a=1&B=2"},
      {"html linked is not link", html_link, "<linked rel=canonical href=https://c.example/>", std::nullopt},
      {"html meta name og:url", html_link, "<meta name=OG:URL content=https://og.example/>", "https://og.example/"},
      {"html property wins over name", html_link,
       "<meta property=description name=og:url content=https://og.example/>", std::nullopt},
      {"html nothing", html_link, "<html><body>hello</body></html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.text), c.address) << c.what;
}

TEST(Opener, ReadLinkFileFixtures) {
  TempDir dir;
  // Exactly kLinkFileReadLimit spaces, so anything placed after this prefix lies past the read
  // limit, while a tag written before it stays within.
  const std::string big_prefix(kLinkFileReadLimit, ' ');
  struct Case {
    const char* name;
    std::string content;
    LinkFileKind kind;
    std::string address;
  } cases[] = {
      {"site.webloc", "<key>URL</key><string>https://w.example/</string>", LinkFileKind::Address,
       "https://w.example/"},
      {"site.url", "[InternetShortcut]\nURL=https://u.example/\n", LinkFileKind::Address, "https://u.example/"},
      {"Page.HTML", "<link rel=canonical href=https://h.example/>", LinkFileKind::Address, "https://h.example/"},
      {"page.xhtml", "<base href=https://x.example/>", LinkFileKind::Address, "https://x.example/"},
      {"empty.htm", "", LinkFileKind::NoAddress, ""},
      {"broken.webloc", "<key>URL</key><string>not a url</string>", LinkFileKind::NoAddress, ""},
      {"binary.url", std::string("\xFF\xFE[InternetShortcut]\0\n", 22), LinkFileKind::NoAddress, ""},
      {"notes.txt", "https://t.example/", LinkFileKind::NotLinkFile, ""},
      // Only the first 512 KiB are read: the canonical link beyond is not
      // seen, the base tag inside still is.
      {"large.html", "<base href=https://early.example/>" + big_prefix + "<link rel=canonical href=https://late.example/>",
       LinkFileKind::Address, "https://early.example/"},
      {"cut.html", big_prefix + "<base href=https://late.example/>", LinkFileKind::NoAddress, ""},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, c.content);
    auto r = read_link_file(dir / c.name);
    EXPECT_EQ(kind_name(r.kind), std::string(kind_name(c.kind))) << c.name;
    EXPECT_EQ(r.address, c.address) << c.name;
  }
  // A file that cannot be opened counts as NotLinkFile rather than NoAddress.
  EXPECT_EQ(read_link_file(dir / "missing.html").kind, LinkFileKind::NotLinkFile);
  // The explicit length of 13 keeps the NUL byte and the text after it, and such a path gives
  // NotLinkFile.
  EXPECT_EQ(read_link_file(std::string("/tmp/a\0b.html", 13)).kind, LinkFileKind::NotLinkFile);
}

// A directory, a FIFO and a link to a device are each refused as NotLinkFile, and the three calls
// together must take under two seconds.
TEST(Opener, NonRegularFilesAreNotRead) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder.html").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.webloc").c_str(), 0600), 0);
  // /dev/zero never reaches end of file, so reading through this link would not stop at the file's
  // end.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.url").c_str()), 0);
  auto start = std::chrono::steady_clock::now();
  for (const char* name : {"folder.html", "pipe.webloc", "zero.url"})
    EXPECT_EQ(read_link_file(dir / name).kind, LinkFileKind::NotLinkFile) << name;
  // A FIFO without a writer would block a blocking open for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // A link to a regular file is read.
  write_text(dir / "real.url", "[InternetShortcut]\nURL=https://r.example/\n");
  // Links are followed when they lead to a regular file.
  ASSERT_EQ(::symlink((dir / "real.url").c_str(), (dir / "link.url").c_str()), 0);
  EXPECT_EQ(read_link_file(dir / "link.url").address, "https://r.example/");
}

// Root reads every file: the case runs as the user nobody.
TEST(Opener, UnreadableFileIsNotALinkFile) {
  // The DISABLED_ prefix keeps gtest from running that case directly; this test passes its full
  // name to run_unprivileged_case.
  test::run_unprivileged_case("Opener.DISABLED_UnreadableFileIsNotALinkFileUnprivileged");
}

TEST(Opener, DISABLED_UnreadableFileIsNotALinkFileUnprivileged) {
  // As root the mode change below would not stop the read, so the case refuses to run with
  // effective uid 0.
  ASSERT_NE(::geteuid(), 0u) << "must run as an ordinary user";
  TempDir dir;
  write_text(dir / "secret.html", "<base href=https://s.example/>");
  // Mode 0 removes every permission, so the open fails and the file counts as NotLinkFile even
  // though it holds a base address.
  ASSERT_EQ(::chmod((dir / "secret.html").c_str(), 0), 0);
  EXPECT_EQ(read_link_file(dir / "secret.html").kind, LinkFileKind::NotLinkFile);
}

// The updater's module as the application has it: the application module
// needs neither libcurl nor libarchive, and the updater's module beside the
// executable loads and does its work.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "test_env.h"
#include "update/update_libs.h"

using namespace glimwade;

namespace {

// What the dynamic linker loads for a library (ldd's list).
std::string loaded_with(const std::string& library) {
  std::string out;
  FILE* p = ::popen(("/usr/bin/ldd '" + library + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(UpdateModule, TheApplicationLoadsTheUpdaterLibrariesOnlyThroughItsModule) {
  const std::string app = loaded_with(test::app_dir() + "/libglimwade-app.so");
  ASSERT_NE(app.find("libgtk-3"), std::string::npos) << app;
  for (const char* lib : {"libcurl", "libarchive", "libssl", "libldap"})
    EXPECT_EQ(app.find(lib), std::string::npos) << lib << " is loaded with the application module";
  const std::string update = loaded_with(test::app_dir() + "/libglimwade-update.so");
  for (const char* lib : {"libcurl", "libarchive"}) EXPECT_NE(update.find(lib), std::string::npos) << update;
}

TEST(UpdateModule, TheModuleBesideTheExecutableOffersItsWork) {
  void* module = dlopen((test::app_dir() + "/libglimwade-update.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<const update::UpdateLibs* (*)()>(dlsym(module, "glimwade_update_libs"));
  ASSERT_NE(entry, nullptr) << dlerror();
  const update::UpdateLibs* libs = entry();
  ASSERT_NE(libs, nullptr);
  test::TempDir d;
  auto s = libs->unpack_package(d / "missing.tar.gz", d / "out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("cannot open the update package: ", 0), 0u) << s.error();
  update::FeedReply reply;
  auto err = libs->fetch_text("http://127.0.0.1:1/latest.json", update::TransferOptions{}, reply, 1024);
  ASSERT_TRUE(err.has_value());  // HTTPS only
  EXPECT_EQ(err->kind, update::ErrorKind::Transport);
}

}  // namespace

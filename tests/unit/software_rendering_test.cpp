// Whether the window host turns compositing off: the machine's devices and
// Mesa's switch, on a device folder of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/software_rendering.h"

namespace fs = std::filesystem;

namespace glimwade::test {
namespace {

// devices are created as files under a temporary device folder; always_software is the
// LIBGL_ALWAYS_SOFTWARE value, or nullptr when it is unset.
struct Case {
  const char* name;
  std::vector<const char*> devices;  // paths under the device folder
  const char* always_software;       // LIBGL_ALWAYS_SOFTWARE, or none
  bool software;
};

// Software rendering is chosen when there is neither a renderD node nor an NVIDIA control device.
// "1", "TRUE", "yes" and "y" force it even with a render node, while "0", "false", an empty value
// and "on" do not.
TEST(SoftwareRendering, DevicesAndMesaSwitch) {
  const Case cases[] = {
      {"an empty device folder", {}, nullptr, true},
      {"a display card without a render node", {"dri/card0"}, nullptr, true},
      {"a render node", {"dri/card0", "dri/renderD128"}, nullptr, false},
      {"a second render node only", {"dri/renderD129"}, nullptr, false},
      {"the NVIDIA driver without DRM nodes", {"nvidiactl", "nvidia0"}, nullptr, false},
      {"a render node, Mesa told 1", {"dri/renderD128"}, "1", true},
      {"a render node, Mesa told TRUE", {"dri/renderD128"}, "TRUE", true},
      {"a render node, Mesa told yes", {"dri/renderD128"}, "yes", true},
      {"a render node, Mesa told y", {"dri/renderD128"}, "y", true},
      {"a render node, Mesa told 0", {"dri/renderD128"}, "0", false},
      {"a render node, Mesa told false", {"dri/renderD128"}, "false", false},
      {"a render node, an empty switch", {"dri/renderD128"}, "", false},
      {"a render node, a word Mesa does not read", {"dri/renderD128"}, "on", false},
  };
  for (const auto& c : cases) {
    // The process id and the case name make each device folder distinct between cases and between
    // concurrent test runs.
    const fs::path dev = fs::path(::testing::TempDir()) / ("dev-" + std::to_string(::getpid()) + "-" + c.name);
    fs::remove_all(dev);
    fs::create_directories(dev);
    for (const char* d : c.devices) {
      fs::create_directories((dev / d).parent_path());
      // Each device is created as a one-byte file, after its parent folder, such as "dri", has
      // been made.
      std::ofstream(dev / d).put('\0');
    }
    EXPECT_EQ(platform::renders_in_software(dev.string(), c.always_software), c.software) << c.name;
    fs::remove_all(dev);
  }
}

}  // namespace
}  // namespace glimwade::test

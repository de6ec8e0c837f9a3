/*
 * Checks util::HasGpu against a made-up device folder. Each case builds its entries in a fresh
 * temporary folder: a name ending in a slash becomes a directory, and any other name becomes an
 * empty file with its parent folders created. The case then sets or clears LIBGL_ALWAYS_SOFTWARE
 * and expects the given verdict. A file under dri or the nvidiactl file counts as a GPU, while an
 * empty dri folder or a subfolder alone does not. The value 1 turns the verdict off, while 0 or an
 * empty value leaves it on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util/util.h"

namespace lumaxo {
namespace {

TEST(Gpu, a_drm_or_nvidia_device_means_a_gpu_unless_software_gl_is_asked_for) {
  struct Case {
    std::string name;
    std::vector<std::string> devices;  // under the device folder
    std::optional<std::string> softwareGl;
    bool gpu;
  };
  const Case cases[] = {
      {"no dri folder (a virtual machine)", {}, std::nullopt, false},
      {"an empty dri folder", {"dri/"}, std::nullopt, false},
      {"a render node", {"dri/renderD128"}, std::nullopt, true},
      {"a card node only", {"dri/card0"}, std::nullopt, true},
      {"other files under dri", {"dri/by-path/"}, std::nullopt, false},
      {"NVIDIA's control device", {"nvidiactl"}, std::nullopt, true},
      {"a render node with software GL asked for", {"dri/renderD128"}, "1", false},
      {"a render node with software GL set to 0", {"dri/renderD128"}, "0", true},
      {"a render node with software GL set empty", {"dri/renderD128"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dev;
    for (const std::string& device : c.devices) {
      const std::filesystem::path path = dev.Path() / device;
      if (device.back() == '/') {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        dev.Write(device, "");
      }
    }
    if (c.softwareGl) {
      setenv("LIBGL_ALWAYS_SOFTWARE", c.softwareGl->c_str(), 1);
    } else {
      unsetenv("LIBGL_ALWAYS_SOFTWARE");
    }
    EXPECT_EQ(util::HasGpu(dev.Path().string()), c.gpu);
  }
  // Cleared after the loop so that the value set by the last case does not carry over into later
  // tests in the same process.
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace
}  // namespace lumaxo

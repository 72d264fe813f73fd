#pragma once
// Whether web content on this machine is drawn without a GPU. There, a web
// view's accelerated compositing runs on a software GL driver: the web
// process starts a GL context and its compositing threads, the first pixels
// of a page come later and the process holds far more memory, while drawing
// is no faster than WebKit's own painting. The window host then turns
// compositing off for its views; with a GPU, WebKit's default stands.
#include <string>

namespace glimwade::platform {

// True when Mesa is told to render in software (`always_software`, the
// value of LIBGL_ALWAYS_SOFTWARE, is "1", "true", "y" or "yes" in any
// letter case), or when the device folder `dev` has neither a DRM render
// node (dri/renderD*) nor the NVIDIA driver's control device (nvidiactl).
bool renders_in_software(const std::string& dev, const char* always_software);

// The same for this machine: /dev and the environment.
bool renders_in_software();

}  // namespace glimwade::platform

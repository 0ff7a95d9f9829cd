// The desktop layer's "resources" and "image": closing a page's resources, and the size and
// pixels of its images.
#include "base/json_write.h"
#include "shell/byte_array.h"
#include "shell/core_module_args.h"

namespace zephyn::shell {

// The reply of image|size.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::RecordInfo& describe(json::Tag<ImageSize>) {
  static const json::RecordInfo info = json::record(
      "ImageSize",
      {json::field<&ImageSize::width>("width"), json::field<&ImageSize::height>("height")});
  return info;
}

std::unique_ptr<TableModule> core_image_module() {
  auto m = std::make_unique<TableModule>("image");
  auto on_image = [](auto body) {
    return [body](App& app, Invocation& inv) {
      auto img = resource_arg<Image>(app.resources(inv.webview_label), inv);
      if (!img) return (void)inv.responder.reject(img.error());
      body(**img, inv);
    };
  };
  m->on("size", on_image([](const Image& img, Invocation& inv) {
          inv.responder.resolve(raw_json(zephyn::json::encode(ImageSize{img.width, img.height})));
        }))
      .on("rgba", on_image([](const Image& img, Invocation& inv) {
            inv.responder.resolve(byte_reply(std::vector<std::uint8_t>(*img.rgba)));
          }));
  return m;
}

namespace builtin {

std::unique_ptr<Module> resources_module() {
  auto m = std::make_unique<TableModule>("resources");
  m->on("close", [](App& app, Invocation& inv) {
    auto it = inv.args.find("rid");
    if (it == inv.args.end()) return (void)inv.responder.reject(inv.missing_key_text("rid"));
    auto id = resource_id_from_json(*it);
    if (!id) return (void)inv.responder.reject(invalid_resource_arg_text(inv, "rid"));
    if (!app.resources(inv.webview_label).close(*id))
      return (void)inv.responder.reject(invalid_resource_text(*it));
    inv.responder.resolve(nullptr);
  });
  return m;
}

}  // namespace builtin

}  // namespace zephyn::shell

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

namespace {

ModuleReply image_size(std::shared_ptr<Image> img) {
  return raw_json(zephyn::json::encode(ImageSize{img->width, img->height}));
}

ModuleReply image_rgba(std::shared_ptr<Image> img) {
  return byte_reply(std::vector<std::uint8_t>(*img->rgba));
}

// The resource id under `rid` as the page sent it, and as a number.
struct Rid {
  ResourceId id = 0;
  nlohmann::json sent;
};
struct RidSpec {
  using value_type = Rid;
  static Result<Rid, ModuleError> take(const Call& call) {
    auto it = call.inv.args.find("rid");
    if (it == call.inv.args.end())
      return Err(ModuleError::argument_refusal(call.inv.missing_key_text("rid")));
    auto id = resource_id_from_json(*it);
    if (!id) return Err(ModuleError::argument_refusal(invalid_resource_arg_text(call.inv, "rid")));
    return Rid{*id, *it};
  }
};

ModuleDone close_resource(Rid rid, Call& call) {
  if (!call.app.resources(call.inv.webview_label).close(rid.id))
    return Err(ModuleError::not_found(invalid_resource_text(rid.sent)));
  return {};
}

}  // namespace

std::unique_ptr<TableModule> core_image_module() {
  auto m = std::make_unique<TableModule>("image");
  m->on<&image_size>("size", resource<Image>).on<&image_rgba>("rgba", resource<Image>);
  return m;
}

namespace builtin {

std::unique_ptr<Module> resources_module() {
  auto m = std::make_unique<TableModule>("resources");
  m->on<&close_resource>("close", RidSpec{});
  return m;
}

}  // namespace builtin

}  // namespace zephyn::shell

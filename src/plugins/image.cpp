/*
 * Makes a page's images and reads icon arguments for the menu and tray commands. An image comes
 * from raw RGBA pixels, from picture bytes, or from a file path. Picture bytes are copied into a
 * memory file, and both they and files are decoded by the media helper. Each image's pixels are
 * counted in the page's image budget: `holding` ties a budget lease to the pixel buffer. When the
 * last holder of those pixels lets go, `CountedPixels` frees them, returns the lease and hands the
 * memory back. `image_from_bytes` and `image_from_path` run on the blocking pool. They keep the
 * page's table through a shared pointer, so it stays valid while the helper decodes.
 */
#include "plugins/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/async_runtime.h"
#include "base/json.h"
#include "base/safe_open.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/fs_module.h"
#include "shell/app.h"
#include "shell/byte_array.h"
#include "shell/core_modules.h"
#include "shell/heap_release.h"
#include "shell/invocation_args.h"
#include "shell/resources.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using shell::App;
using shell::Invocation;
using shell::ModuleError;
using shell::ModuleReply;

// Neither side may exceed 16384 pixels. Together with `kMaxBytes`, this is checked before any
// budget is taken.
constexpr std::uint64_t kMaxSide = 16384;
constexpr std::uint64_t kMaxBytes = media_ipc::kMaxImageRgbaBytes;

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
  return "image too large: " + media_ipc::image_too_large_cause(width, height);
}

// The page's new image in its table, counted in its budget; the reply is its resource id.
ModuleReply add_image(shell::ResourceTable& table, shell::Image image) {
  // The lease is sized from the decoded pixels. A budget refusal becomes a `limit` error, not a
  // decode failure.
  auto counted = counted_image(table, std::move(image));
  if (!counted) return Err(ModuleError::limit(std::move(counted).error()));
  return nlohmann::json(table.add(std::make_shared<shell::Image>(std::move(*counted))));
}

ModuleError picture_failure(const media_ipc::JobFailure& f) {
  return ModuleError::failed(picture_failure_text(f));
}

// The helper's answer for the picture in `input`, as the page's new image.
ModuleReply decode_into(shell::ResourceTable& table, media_ipc::MediaHelper& helper, int input) {
  auto decoded = decode_picture_file(helper, input);
  if (!decoded) return Err(picture_failure(decoded.error()));
  return add_image(table, std::move(*decoded));
}

// The bytes as a file of memory only, for the helper to read.
Result<FileDescriptor, std::string> memory_file(std::span<const std::uint8_t> bytes) {
  // The anonymous memory file needs no path on disk. MFD_CLOEXEC keeps the descriptor out of any
  // child this process starts.
  FileDescriptor fd(::memfd_create("zephyn-image", MFD_CLOEXEC));
  if (!fd.valid()) return Err(fmt::format("memfd_create: {}", std::strerror(errno)));
  if (auto w = safe_open::write_all(fd.get(),
                                    {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !w)
    return Err(w.error().message());
  // The helper reads from where the descriptor stands: the start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return Err(fmt::format("lseek: {}", std::strerror(errno)));
  return fd;
}

using Helper = std::function<media_ipc::MediaHelper&()>;

// The calling page's resource table, not the application: the page may go while the helper
// decodes.
struct PageTable {
  using value_type = std::shared_ptr<shell::ResourceTable>;
  // The shared pointer is what a blocking task captures, so the table outlives the page's closing
  // until the task ends.
  static Result<value_type, ModuleError> take(const shell::Call& call) {
    return call.app.resource_table(call.inv.webview_label);
  }
};

// The bytes of a picture under "bytes".
struct PictureBytes {
  using value_type = std::vector<std::uint8_t>;
  static Result<value_type, ModuleError> take(const shell::Call& call) {
    const Invocation& inv = call.inv;
    auto it = inv.args.find("bytes");
    if (it == inv.args.end())
      return Err(ModuleError::invalid_argument(inv.missing_key_text("bytes")));
    // Anything that does not convert to bytes is refused as an invalid argument that names the
    // command.
    auto bytes = shell::bytes_from_json(*it);
    if (!bytes)
      return Err(ModuleError::invalid_argument(
          fmt::format("invalid args `bytes` for command `{}`: expected bytes", inv.command)));
    return std::move(*bytes);
  }
};

// The pixels are counted before they are copied out of the arguments.
ModuleReply image_new(std::uint32_t width, std::uint32_t height, shell::Call& call) {
  const Invocation& inv = call.inv;
  // This runs before "rgba" is even looked up, so an oversized request is refused as a limit
  // whatever its pixels hold. It only multiplies once both sides are at most 16384, and then the
  // product is at most 16384×16384×4 bytes.
  if (width > kMaxSide || height > kMaxSide || std::uint64_t{width} * height * 4 > kMaxBytes)
    return Err(ModuleError::limit(too_large_text(width, height)));
  auto it = inv.args.find("rgba");
  if (it == inv.args.end()) return Err(ModuleError::invalid_argument(inv.missing_key_text("rgba")));
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  auto& table = call.app.resources(inv.webview_label);
  // The budget is taken before the pixels are converted out of the JSON, so a page over its budget
  // is refused before any copy is made.
  auto lease = take_image_bytes(table, expected);
  if (!lease) return Err(ModuleError::limit(std::move(lease).error()));
  auto rgba = shell::bytes_from_json(*it);
  // A zero width or height gives `expected` = 0, which is refused here. A 2×2 image needs exactly
  // 16 bytes, and 15 or 17 are refused.
  if (!rgba || rgba->size() != expected || expected == 0) {
    return Err(ModuleError::invalid_argument(fmt::format(
        "invalid args `rgba` for command `{}`: expected {} bytes ({}×{} pixels of 4 bytes)",
        inv.command, expected, width, height)));
  }
  shell::Image image;
  image.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::move(*rgba));
  image.width = width;
  image.height = height;
  // Through `holding`, the lease goes back only when the last holder of these pixels drops them.
  return nlohmann::json(
      table.add(std::make_shared<shell::Image>(holding(std::move(image), std::move(*lease)))));
}

// Decoded by the helper, on the blocking pool.
ModuleReply image_from_bytes(Helper helper, std::vector<std::uint8_t> bytes,
                             std::shared_ptr<shell::ResourceTable> table) {
  // This call blocks until the helper answers, which is why the command is registered with
  // `on_blocking`.
  auto decoded = decode_picture(helper(), bytes);
  if (!decoded) return Err(picture_failure(decoded.error()));
  return add_image(*table, std::move(*decoded));
}

// A file the page may read through "fs", opened on the blocking pool as fs|read_file would.
void image_from_path(Helper helper, std::string path, shell::Call& call) {
  App& app = call.app;
  Invocation& inv = call.inv;
  auto refuse = [&](ModuleError e) {
    shell::send_reply(inv.responder, ModuleReply(Err(std::move(e))));
  };
  const fs::path p(path);
  // A relative path is refused before the "fs" module is consulted.
  if (!p.is_absolute())
    return refuse(ModuleError::invalid_argument(fmt::format("path {} must be absolute", path)));
  auto* files = app.module_as<FsModule>("fs");
  // Without the "fs" module no path is reachable, so the call is refused as a forbidden path.
  if (!files) return refuse(ModuleError::forbidden(manifest::forbidden_path_text(p)));
  // The invocation is moved into the task, and the reply is sent from the pool thread through its
  // responder. That is why this handler returns nothing.
  app.runtime().post_blocking([table = app.resource_table(inv.webview_label), helper,
                               open = files->opener_for_reading(), inv = std::move(inv),
                               p = p.lexically_normal()] {
    // This opens the file with the same opener "fs" uses for reading. Its refusal is passed to the
    // page unchanged.
    auto fd = open(inv, p);
    if (!fd) return (void)inv.responder.reject(fd.error());
    shell::send_reply(inv.responder, decode_into(*table, helper(), fd->get()));
  });
}

}  // namespace

std::string image_budget_text(std::uint64_t limit) {
  return fmt::format("images of this page would hold more than {} bytes of pixels", limit);
}

Result<shell::Budget::Lease, std::string> take_image_bytes(const shell::ResourceTable& table,
                                                           std::uint64_t bytes) {
  const auto& budget = table.budgets().image_bytes;
  // `try_take` fails when the bytes would push the page past its limit. The refusal text names
  // that limit.
  auto lease = budget->try_take(bytes);
  if (!lease) return Err(image_budget_text(budget->limit()));
  return std::move(*lease);
}

namespace {
// The pixels and their share of the budget, which go together.
struct CountedPixels {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  shell::Budget::Lease lease;
  ~CountedPixels() {
    // Capacity, not size, is measured, because it is the memory held, and it is read before the
    // vector is released.
    const std::size_t bytes = pixels ? pixels->capacity() : 0;
    pixels.reset();
    // The pixels go first, then their share of the budget, then the hint to hand the freed bytes
    // back to the system.
    lease.release();
    shell::release_heap_after_sending(bytes);
  }
};
}  // namespace

shell::Image holding(shell::Image image, shell::Budget::Lease lease) {
  // An image without pixels drops the lease unused.
  if (!image.rgba) return image;
  auto counted = std::make_shared<CountedPixels>();
  counted->pixels = std::move(image.rgba);
  counted->lease = std::move(lease);
  const auto* pixels = counted->pixels.get();
  // The aliasing constructor makes the pointer own the `CountedPixels` while pointing at the
  // vector. Every copy shares that ownership, and the destructor runs when the last one goes.
  image.rgba = std::shared_ptr<const std::vector<std::uint8_t>>(std::move(counted), pixels);
  return image;
}

Result<shell::Image, std::string> counted_image(const shell::ResourceTable& table,
                                                shell::Image image) {
  // An image without pixels takes a lease of zero bytes.
  auto lease = take_image_bytes(table, image.rgba ? image.rgba->size() : 0);
  if (!lease) return Err(std::move(lease.error()));
  return holding(std::move(image), std::move(*lease));
}

std::string picture_failure_text(const media_ipc::JobFailure& f) {
  // Only the TooLarge step reads as "image too large". Every other step reads as "invalid image".
  return (f.step == media_ipc::FailureStep::TooLarge ? "image too large: " : "invalid image: ") +
         f.cause;
}

Result<shell::Image, media_ipc::JobFailure> decode_picture_file(media_ipc::MediaHelper& helper,
                                                                int fd) {
  auto decoded = media_ipc::request_image(helper, fd);
  if (!decoded) return Err(std::move(decoded.error()));
  shell::Image image;
  image.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded->rgba));
  image.width = decoded->width;
  image.height = decoded->height;
  return image;
}

Result<shell::Image, media_ipc::JobFailure> decode_picture(media_ipc::MediaHelper& helper,
                                                           std::span<const std::uint8_t> bytes) {
  auto file = memory_file(bytes);
  // A failure to make the memory file is reported as a Decode step, so its text begins "invalid
  // image: memfd_create: ...".
  if (!file) return Err(media_ipc::JobFailure{media_ipc::FailureStep::Decode, file.error()});
  return decode_picture_file(helper, file->get());
}

std::unique_ptr<shell::Module> image_module(media_ipc::MediaHelper& media) {
  // The helper is reached through a pointer to `media`, which must outlive the module.
  const auto helper = bind::given(Helper([m = &media]() -> media_ipc::MediaHelper& { return *m; }));
  auto m = shell::core_image_module();
  // "new" runs on the calling thread and "from_bytes" on the blocking pool. "from_path" posts its
  // own blocking task.
  m->on<&image_new>("new", bind::arg<std::uint32_t, "width">, bind::arg<std::uint32_t, "height">)
      .on_blocking<&image_from_bytes>("from_bytes", helper, PictureBytes{}, PageTable{})
      .on<&image_from_path>("from_path", helper, bind::arg<std::string, "path">);
  return m;
}

Result<std::optional<shell::Image>, std::string> icon_arg(media_ipc::MediaHelper& helper, App& app,
                                                          const Invocation& inv,
                                                          const nlohmann::json& value) {
  // Null means no icon, which clears any icon it replaces.
  if (value.is_null()) return std::optional<shell::Image>();
  if (value.is_number()) {
    auto id = shell::resource_id_from_json(value);
    // A number must be the id of an image in the calling page's table. The copy returned shares
    // that image's pixels, and with them its lease.
    auto image = id ? app.resources(inv.webview_label).get<shell::Image>(*id) : nullptr;
    if (!image) return Err(shell::invalid_resource_text(value));
    return std::optional<shell::Image>(*image);
  }
  // Any other value must be picture bytes, which are decoded on the calling thread.
  auto bytes = shell::bytes_from_json(value);
  if (!bytes) {
    return Err(fmt::format(
        "invalid args `icon` for command `{}`: expected an image id or the bytes of a picture",
        inv.command));
  }
  auto decoded = decode_picture(helper, *bytes);
  if (!decoded) return Err(picture_failure_text(decoded.error()));
  // Held by the page's menu item or tray icon: its pixels count among the page's images.
  auto counted = counted_image(app.resources(inv.webview_label), std::move(*decoded));
  if (!counted) return Err(std::move(counted.error()));
  return std::optional<shell::Image>(std::move(*counted));
}

}  // namespace zephyn

// The "image" module the program registers in place of the desktop layer's own: `size` and
// `rgba` as there, and the commands that make a page's images. Pictures in a file format are
// decoded in the media helper, never in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "media_ipc/media_helper_client.h"
#include "shell/geometry.h"
#include "shell/ipc.h"
#include "shell/module.h"
#include "shell/resources.h"

namespace zephyn::shell {
class App;
}

namespace zephyn {

// The picture whose file bytes these are (PNG, JPEG, GIF, BMP or ICO), decoded by `helper`:
// never in this process, whatever the bytes hold. Blocks until the helper answers.
Result<shell::Image, media_ipc::JobFailure> decode_picture(media_ipc::MediaHelper& helper,
                                                           std::span<const std::uint8_t> bytes);
// The same for the picture file open at `fd`, read from where it stands.
Result<shell::Image, media_ipc::JobFailure> decode_picture_file(media_ipc::MediaHelper& helper,
                                                                int fd);
// "image too large: <w>×<h> pixels is more than ..." / "invalid image: <why>"
std::string picture_failure_text(const media_ipc::JobFailure& failure);

// "images of this page would hold more than <n> bytes of pixels": the refusal of an image past
// the page's budget of pixel bytes (shell::WebviewBudgets::image_bytes).
std::string image_budget_text(std::uint64_t limit);
// `bytes` of pixels taken from the image budget of the page whose table this is.
Result<shell::Budget::Lease, std::string> take_image_bytes(const shell::ResourceTable& table,
                                                           std::uint64_t bytes);
// The image whose pixels hold `lease` for as long as they live, wherever they are held (the
// page's table, a menu item's or tray icon's copy): the share goes back with the last of them,
// and their memory to the system.
shell::Image holding(shell::Image image, shell::Budget::Lease lease);
// Both: the image counted in the page's budget, or the refusal.
Result<shell::Image, std::string> counted_image(const shell::ResourceTable& table,
                                                shell::Image image);

// `media`: the media helper that decodes.
std::unique_ptr<shell::Module> image_module(media_ipc::MediaHelper& media);

// An icon argument of the tray and menu commands: null (none), the id of one of the page's
// images, or the bytes of a picture file (decoded by `helper`, here and now: icons are small).
// The refusals name the argument `key`.
Result<std::optional<shell::Image>, std::string> icon_arg(media_ipc::MediaHelper& helper,
                                                          shell::App& app,
                                                          const shell::Invocation& inv,
                                                          const nlohmann::json& value);

}  // namespace zephyn

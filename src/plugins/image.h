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

/*
 * Table maps to "im_message"; any other value maps to "thumbnail_path".
 */
#include "migration/src/m20250917_000002_add_thumbnail_path.h"

namespace zephyn::migration {

std::string_view iden(ImMessageThumbnailPath v) {
  return v == ImMessageThumbnailPath::Table ? "im_message" : "thumbnail_path";
}

}  // namespace zephyn::migration

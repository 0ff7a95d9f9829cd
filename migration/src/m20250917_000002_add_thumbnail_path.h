// Adds im_message.thumbnail_path, the local thumbnail of an image or video message.
#pragma once

#include "migration/src/schema.h"

namespace zephyn::migration {

enum class ImMessageThumbnailPath { Table, ThumbnailPath };
std::string_view iden(ImMessageThumbnailPath v);

class M20250917AddThumbnailPath : public AddColumnMigration {
 public:
  M20250917AddThumbnailPath()
      : AddColumnMigration("m20250917_000002_add_thumbnail_path",
                           iden(ImMessageThumbnailPath::Table),
                           iden(ImMessageThumbnailPath::ThumbnailPath), ColumnType::String) {}
};

}  // namespace zephyn::migration

// zephyn-media: the sandboxed helper in which thumbnails are made and sounds decoded, so that
// a malicious file can at worst crash it, never the program that holds the user's data.
#include "media_helper/helper_main.h"

int main(int argc, char** argv) { return zephyn::media_helper::run_media_helper(argc, argv); }

// The whole of `zephyn-media`: started by the program with its control socket as descriptor 3,
// it sandboxes itself and serves jobs until it should end.
#pragma once

namespace zephyn::media_helper {

int run_media_helper(int argc, char** argv);

}  // namespace zephyn::media_helper

/*
 * Tests DynamicLibrary against the system math library. Binding names one at a time records the
 * first failure as an error that names the library. load_library fills a table of function
 * pointers, declared with ZEPHYN_ENTRY_POINT, through a callback that binds each one.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zephyn {
namespace {

struct MathEntryPoints {
  ZEPHYN_ENTRY_POINT(cos)
  ZEPHYN_ENTRY_POINT(sqrt)
};

TEST(DynamicLibrary, BindsEveryEntryPointOrNamesTheLibraryAndWhatIsMissing) {
  struct Case {
    const char* soname;
    std::vector<std::string> names;
    std::vector<bool> bound;  // past the first missing one nothing is, so no table is half usable
    std::string error;
  };
  const Case cases[] = {
      {"libm.so.6", {"cos", "sqrt"}, {true, true}, ""},
      {"libm.so.6",
       {"cos", "zephyn_no_such_entry", "sqrt"},
       {true, false, false},
       "cannot load libm.so.6: it has no entry point zephyn_no_such_entry"},
      {"libzephyn-absent.so.1",
       {"cos"},
       {false},
       "cannot load libzephyn-absent.so.1: cannot open shared object file: No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DynamicLibrary library(c.soname);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      void (*slot)() = nullptr;
      // bind writes the symbol's address into slot. The slot stays null when the library failed to
      // open or an earlier name was missing.
      library.bind(c.names[i].c_str(), slot);
      EXPECT_EQ(slot != nullptr, c.bound[i]) << c.names[i];
    }
    // loaded() is false exactly when an error text was recorded.
    EXPECT_EQ(library.loaded(), c.error.empty());
    EXPECT_EQ(library.error(), c.error);
  }
}

TEST(DynamicLibrary, ATableOfEntryPointsCallsIntoTheLibrary) {
  const auto math = load_library<MathEntryPoints>("libm.so.6", [](auto& library, auto& api) {
    ZEPHYN_BIND_ENTRY_POINT(cos)
    ZEPHYN_BIND_ENTRY_POINT(sqrt)
  });
  ASSERT_TRUE(math.loaded()) << math.error;
  // Exact equality holds here because cos(0) and sqrt(6.25) have exactly representable results.
  EXPECT_EQ(math.cos(0.0), 1.0);
  EXPECT_EQ(math.sqrt(6.25), 2.5);

  const auto absent = load_library<MathEntryPoints>(
      "libzephyn-absent.so.1", [](auto& library, auto& api) { ZEPHYN_BIND_ENTRY_POINT(cos) });
  EXPECT_FALSE(absent.loaded());
  // A table whose library failed to open keeps its pointers null and holds the error as a plain
  // field.
  EXPECT_EQ(absent.cos, nullptr);
  EXPECT_NE(absent.error.find("libzephyn-absent.so.1"), std::string::npos);
}

}  // namespace
}  // namespace zephyn

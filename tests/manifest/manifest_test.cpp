/*
 * Checks the fixed application description that the manifest code exposes: identity and package
 * data, the semantic-version parser, security settings, global script members, the five declared
 * windows, the built-in window icon and the assembled manifest. Each test reads the accessor
 * functions directly. The last test confirms that build_app_manifest points at, or shares storage
 * with, those same constants instead of holding its own values, so a change to one accessor shows
 * up in both places.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zephyn::manifest {
namespace {

TEST(Identity, NameVersionAndIdentifier) {
  EXPECT_EQ(identity().product_name, "Zephyn");
  EXPECT_EQ(identity().version, "3.0.9");
  EXPECT_EQ(identity().identifier, "com.zephyn.pc");
  const auto& p = package_info();
  EXPECT_EQ(p.name, "Zephyn");
  // SemanticVersion compares all five fields. The two trailing empty strings mean no pre-release
  // part and no build part, matching the "rc.1" and "build.5" positions in the parsing test.
  EXPECT_EQ(p.version, (SemanticVersion{3, 0, 9, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Zephyn");
  EXPECT_EQ(p.crate_name, "zephyn");
  // The port is checked once inside the URL and once as its own field, so the two values must be
  // changed together.
  EXPECT_EQ(frontend_source().dev_url, "http://127.0.0.1:6130/");
  EXPECT_EQ(frontend_source().dev_port, 6130);
}

TEST(Identity, SemanticVersionParsing) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  // The refused inputs cover each rule the parser keeps: exactly three numeric parts, no leading
  // zero ("01" fails while "0" passes), no empty part, non-empty text after '-' or '+', digits
  // only with no sign, and a value small enough to fit. Twenty nines exceed even the 64-bit
  // unsigned range.
  const Case cases[] = {
      {"3.0.9", SemanticVersion{3, 0, 9, "", ""}},
      {"10.20.30-rc.1+build.5", SemanticVersion{10, 20, 30, "rc.1", "build.5"}},
      {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"a.b.c", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"", std::nullopt},
  };
  // All cases share one assertion line, so streaming the text into the message shows which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.expected) << c.text;
}

TEST(Security, NoPolicyAndThreeCapabilities) {
  const auto& s = security_settings();
  EXPECT_FALSE(s.has_csp);
  EXPECT_FALSE(s.freeze_prototype);
  // ASSERT instead of EXPECT, so the indexed checks below never read past a shorter list.
  ASSERT_EQ(s.capabilities.size(), 3u);
  EXPECT_EQ(s.capabilities[0], "default-capability");
  EXPECT_EQ(s.capabilities[1], "mobile-capability");
  EXPECT_EQ(s.capabilities[2], "desktop-capability");
}

TEST(GlobalScripts, EveryModuleWithAnInterfaceButTheRecorder) {
  EXPECT_EQ(global_core_members().size(), 12u);
  // Members are checked by position: the first and last module, and two member names in between.
  // Reordering the list therefore fails the test.
  auto members = global_module_members();
  ASSERT_EQ(members.size(), 15u);
  EXPECT_EQ(members.front().module, "autostart");
  EXPECT_EQ(members[1].member, "clipboardManager");
  EXPECT_EQ(members[4].member, "globalShortcut");
  EXPECT_EQ(members.back().module, "upload");
  // Every entry is checked, so the recorder module may appear nowhere in the list.
  for (const auto& m : members) EXPECT_NE(m.module, "mic-recorder");
}

TEST(Windows, FiveDeclarationsInOrder) {
  struct Row {
    const char* label;
    const char* url;
    std::optional<std::string_view> title;
    double w, h;
    bool center, transparent, on_top, skip_taskbar, fullscreen, hidden_title;
  };
  // Rows follow the declaration order of window_configs. The loop pairs them by index, so moving
  // one declaration breaks every row after it.
  const Row rows[] = {
      {"login", "/login", "登录", 320, 448, true, true, false, false, false, false},
      {"tray", "/tray", std::nullopt, 130, 44, false, true, true, true, false, false},
      {"notify", "/notify", std::nullopt, 280, 140, false, true, true, true, false, false},
      {"capture", "/capture", std::nullopt, 800, 600, false, true, false, true, true, true},
      {"checkupdate", "/checkupdate", std::nullopt, 500, 150, false, false, true, true, false,
       true},
  };
  auto windows = window_configs();
  ASSERT_EQ(windows.size(), std::size(rows));
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    const auto& r = rows[i];
    // Names the window in every failure inside this iteration, because all five share the same
    // assertions.
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.w);
    EXPECT_EQ(w.height, r.h);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.fullscreen, r.fullscreen);
    EXPECT_EQ(w.hidden_title, r.hidden_title);
    // Shared by all five.
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.focus && w.focusable && w.shadow && w.drag_drop_enabled);
    EXPECT_FALSE(w.maximized || w.always_on_bottom || w.visible_on_all_workspaces ||
                 w.content_protected);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.use_https_scheme);
    EXPECT_FALSE(w.incognito || w.javascript_disabled || w.browser_extensions_enabled);
    EXPECT_TRUE(w.general_autofill_enabled);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
    EXPECT_FALSE(w.theme);
    // None of the five windows sets a position or a minimum or maximum size.
    EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
    // This address check only holds if window_configs hands back a view of the stored declarations
    // rather than a copy. Copying them into a container would make the pointers differ.
    EXPECT_EQ(find_window_config(r.label), &w);
  }
  // Labels without a declaration yield nullptr, not a default entry.
  EXPECT_EQ(find_window_config("home"), nullptr);
  EXPECT_EQ(find_window_config("update"), nullptr);
}

TEST(DefaultIcon, ThirtyTwoSquareRgbaWithThePicture) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 channels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Equal data pointers across two calls show that both results share one stored pixel array.
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data())
      << "one constant, not a copy per call";
  // Pixel (x, y) starts at byte (y*32+x)*4. For (2, 16) that is (512+2)*4 = 2056, followed by
  // green, blue and alpha.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<size_t>((y * 32 + x) * 4)]; };
  // A pixel counts as the named colour only when it is fully opaque and each channel differs from
  // the target by less than 40.
  auto is = [&](int x, int y, int r, int g, int b) {
    const auto* p = px(x, y);
    return p[3] == 255 && std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 &&
           std::abs(p[2] - b) < 40;
  };
  // The four corner pixels must be fully transparent, which the rounded outline leaves outside the
  // shape.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  EXPECT_TRUE(is(2, 16, 14, 78, 84)) << "dark teal square";
  EXPECT_TRUE(is(16, 8, 247, 237, 212)) << "cream bubble";
  EXPECT_TRUE(is(14, 17, 22, 42, 46)) << "dark check mark";
  EXPECT_TRUE(is(26, 26, 64, 224, 208)) << "turquoise dot";
  // Soft corners: partly covered pixels on the rounded edge.
  const auto a = px(2, 1)[3];
  EXPECT_GT(a, 0);
  EXPECT_LT(a, 255);
}

TEST(Manifest, BuiltFromTheConstants) {
  auto m = build_app_manifest();
  EXPECT_EQ(m.identity->identifier, "com.zephyn.pc");
  EXPECT_EQ(m.windows.size(), 5u);
  // The manifest holds the address of the shared permission table, not a copy of it.
  EXPECT_EQ(m.permissions, &permission_table());
  EXPECT_EQ(m.default_window_icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(m.module_configuration->size(), 1u);
  EXPECT_EQ(m.package->version, (SemanticVersion{3, 0, 9, "", ""}));
  // Sixteen packaging icons are expected; adding or removing one changes this count.
  EXPECT_EQ(m.packaging->icons.size(), 16u);
  EXPECT_EQ(m.packaging->license_file, "./copyright/License.rtf");
}

}  // namespace
}  // namespace zephyn::manifest

# Finds every system library once, so module CMakeLists only link imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS system url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xrandr xext)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
if(ZEPHYN_BUILD_GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()

# nlohmann's ordered keys are not wanted: free-form objects keep byte order of keys.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB)

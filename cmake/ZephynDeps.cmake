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
# The fast JSON parser behind base/json_parse.h (Debian ships its CMake package).
find_package(simdjson 3.0 REQUIRED)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xrandr xext)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
if(ZEPHYN_BUILD_GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()

# zephyn_dep_<name>: the shared libraries `shared`, or, for a program with the ZEPHYN_STATIC_LIBS
# property, the static archives named after STATIC (link order). The headless program takes the
# archives: the dynamic loader's relocation work on each shared C and C++ library was most of its
# start-up. Tests and the GTK program (which loads GTK's own tree anyway) keep the shared ones.
function(zephyn_dep name)
  cmake_parse_arguments(D "" "" "SHARED;STATIC" ${ARGN})
  set(archives)
  foreach(a IN LISTS D_STATIC)
    find_library(ZEPHYN_ARCHIVE_${a} NAMES lib${a}.a REQUIRED)
    list(APPEND archives ${ZEPHYN_ARCHIVE_${a}})
  endforeach()
  set(static "$<BOOL:$<TARGET_PROPERTY:ZEPHYN_STATIC_LIBS>>")
  add_library(zephyn_dep_${name} INTERFACE)
  foreach(t IN LISTS D_SHARED)
    target_include_directories(zephyn_dep_${name} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(zephyn_dep_${name} INTERFACE
      $<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  target_link_libraries(zephyn_dep_${name} INTERFACE
    "$<$<NOT:${static}>:${D_SHARED}>" "$<${static}:${archives}>")
endfunction()

zephyn_dep(openssl SHARED OpenSSL::SSL OpenSSL::Crypto STATIC ssl crypto)
target_link_libraries(zephyn_dep_openssl INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
zephyn_dep(icu SHARED ICU::i18n ICU::uc STATIC icui18n icuuc icudata)
target_link_libraries(zephyn_dep_icu INTERFACE ${CMAKE_DL_LIBS})
zephyn_dep(yaml SHARED yaml-cpp STATIC yaml-cpp)
zephyn_dep(boost_url SHARED Boost::url STATIC boost_url)
zephyn_dep(sqlite SHARED SQLite::SQLite3 STATIC sqlite3)
target_link_libraries(zephyn_dep_sqlite INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
zephyn_dep(cmark SHARED PkgConfig::CMARK_GFM STATIC cmark-gfm-extensions cmark-gfm)
zephyn_dep(brotli SHARED PkgConfig::BROTLI STATIC brotlidec brotlienc brotlicommon)
# SQLiteCpp's archive would otherwise bring the shared SQLite library in ahead of the archive.
set_property(TARGET SQLiteCpp PROPERTY INTERFACE_LINK_LIBRARIES
  zephyn_dep_sqlite Threads::Threads ${CMAKE_DL_LIBS})

# nlohmann's ordered keys are not wanted: free-form objects keep byte order of keys.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB)

# zephyn_forwarders(<list>): the forwarders of a library opened at its first use, generated from
# its list of entry points (scripts/gen_forwarders.py; the list's `name:` is <name>), as the
# object library zephyn_forward_<name>. A program that links it opens the library at the first
# call; one that does not links the library itself. The soname opened is the one recorded in
# the library the linker finds for LIBRARY (lib<LIBRARY>.so), read when the forwarders are made.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(zephyn_forwarders list)
  cmake_parse_arguments(F "" "LIBRARY" "" ${ARGN})
  file(STRINGS ${list} name_line REGEX "^name:")
  string(REGEX REPLACE "^name:[ ]*" "" name "${name_line}")
  find_library(ZEPHYN_SHARED_${name} NAMES lib${F_LIBRARY}.so REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/forwarders)
  add_custom_command(OUTPUT ${out}/forward_${name}.S ${out}/forward_${name}.cpp
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen_forwarders.py
      ${list} ${ZEPHYN_SHARED_${name}} ${out}
    DEPENDS ${list} ${PROJECT_SOURCE_DIR}/scripts/gen_forwarders.py
    COMMENT "Forwarders of ${name}")
  add_library(zephyn_forward_${name} OBJECT ${out}/forward_${name}.S ${out}/forward_${name}.cpp)
  target_include_directories(zephyn_forward_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

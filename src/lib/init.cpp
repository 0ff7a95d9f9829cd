/*
 * Assembles the shared core of the application data in a fixed order. The settings files are read
 * once, then the start-up database is opened and migrated, then the backend request client is
 * built with headers and limits taken from that same settings read. The settings sit behind an
 * async mutex and the database behind an async read-write lock, and each step holds the lock it
 * needs only for its own block. The client holds the same backend URL and credentials objects that
 * the core keeps. basic_authorization takes the Authorization value from the environment first and
 * from the shipped setting second.
 */
#include "lib/init.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "configuration/settings_tree.h"
#include "migration/src/lib.h"

namespace zephyn {
namespace {

// Log target for the warning that basic_authorization writes when it falls back to the shipped
// setting.
constexpr std::string_view kRequestClientTarget = "zephyn_app_lib::im_request_client";

// Looks the variable up through the context's env function when one is set, so the lookup can be
// replaced; otherwise it reads the process environment, and an unset variable gives none.
std::optional<std::string> env_var(const shell::App& app, std::string_view name) {
  if (app.context().env) return app.context().env(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Checks strict UTF-8 by decoding each sequence. The top bits of the lead byte give the length:
// 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and 11110xxx four. Any other lead byte fails,
// as does a sequence cut off by the end or a tail byte not of the form 10xxxxxx.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte. For n = 2 the mask is 0xff >> 3 = 0x1f, so 0xC3
    // gives 0x03, and with the tail byte 0xA9 the code point becomes (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      // For example, C0 80 decodes to 0 through two bytes and is refused as overlong.
      return false;
    }
    i += n;
  }
  return true;
}

// Standard padded Base64 through OpenSSL. Each started group of 3 input bytes needs 4 characters,
// so 5 bytes give 4 * ((5 + 2) / 3) = 8; the string is then cut to the length EVP_EncodeBlock
// reports.
std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The request client's limits from the base settings file that start-up read.
im_request_client::HttpClientOptions request_client_options(
    const configuration::ConfigValue& base_file) {
  im_request_client::HttpClientOptions options;
  const configuration::HttpClientSettings limits = configuration::http_client_settings(base_file);
  // A timeout of 0 in the settings means no total timeout at all, not an immediate one.
  if (limits.request_timeout_secs == 0) {
    options.total_timeout.reset();
  } else {
    options.total_timeout = std::chrono::seconds(limits.request_timeout_secs);
  }
  options.min_average_rate = limits.min_average_rate;
  options.max_reply_bytes = limits.max_reply_bytes;
  options.max_event_bytes = static_cast<std::size_t>(limits.max_event_bytes);
  return options;
}

}  // namespace

std::optional<std::string> basic_authorization(const shell::App& app) {
  // Without a settings read at hand, the shipped setting is loaded from the resource directory.
  return basic_authorization(app, nullptr);
}

std::optional<std::string> basic_authorization(const shell::App& app,
                                               const configuration::ConfigValue* base_file) {
  // A value that is not valid UTF-8 is passed over as if it were unset, so it also leads to the
  // warning and to the shipped setting.
  if (auto v = env_var(app, kBasicAuthVariable); v && is_valid_utf8(*v)) return base64(*v);
  logging::warn(kRequestClientTarget,
                "ZEPHYN_IM_BASIC_AUTH not set; falling back to in-source default credentials "
                "(insecure). Override via env in production.");
  std::optional<std::string> shipped;
  if (base_file) {
    shipped = configuration::basic_auth_setting(*base_file);
  } else {
    auto resource_dir = app.path().resource_dir();
    // No resource directory means no shipped setting and so no header.
    if (!resource_dir) return std::nullopt;
    shipped = configuration::load_basic_auth_setting(*resource_dir);
  }
  if (!shipped) return std::nullopt;
  return base64(*shipped);
}

Awaitable<AppResult<AppDataCore>> init_app_data(shell::App& app) {
  // 1. Settings.
  auto resource_dir = app.path().resource_dir();
  // base.yaml is read once here; the client credential and limits below come from this read.
  auto loaded = resource_dir
                    ? configuration::load_settings_files(*resource_dir)
                    : Result<configuration::LoadedSettings, configuration::SettingsError>(
                          Err(configuration::load_configuration_error(resource_dir.error())));
  // A missing resource directory was turned into the same settings error type, so both failures
  // leave through this one message.
  if (!loaded) {
    co_return Err(
        AppError::wrapped(fmt::format("Failed to load configuration: {}", loaded.error().text)));
  }
  const std::shared_ptr<const configuration::ConfigValue> base_file = loaded->base_file;
  app.set_devtools_enabled(loaded->devtools);
  AppDataCore core;
  // The settings move into the shared mutex; from here on they are reached only through its lock.
  core.app_settings =
      std::make_shared<AsyncMutex<configuration::Settings>>(std::move(loaded->settings));

  // 2-3. The start-up database, opened while the settings are locked.
  {
    // The settings lock is held while the database connects, so no other task can take it
    // meanwhile; the connect call itself runs inside blocking.
    auto settings = co_await core.app_settings->lock();
    auto data_dir = app.path().app_data_dir();
    auto db =
        co_await blocking([&] { return configuration::connect_database(data_dir, std::nullopt); });
    // A database that cannot be opened ends start-up with its own error.
    if (!db) co_return Err(std::move(db).error());
    core.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*db));
  }

  // 4. Migrations: a failure is reported and start-up goes on with the database as it is.
  {
    // Migrations run under a read lock on the connection. A failure is written to stderr, flushed
    // at once, and also logged, and start-up still goes on.
    auto db = co_await core.db->read();
    const configuration::DatabaseConnection& conn = *db;
    auto migrated = co_await blocking([&] { return migration::apply_pending_migrations(conn); });
    if (!migrated) {
      std::fprintf(stderr, "Warning: Database migration failed: %s\n",
                   migrated.error().text.c_str());
      std::fflush(stderr);
      logging::error(kAppTarget, "Database migration failed: {}", migrated.error().text);
    } else {
      logging::info(kAppTarget, "Database migration completed");
    }
  }

  // 5-7. The request client, built while the settings are locked.
  {
    auto settings = co_await core.app_settings->lock();
    // The base URL is copied out under the lock, which stays held until this block ends.
    std::string base_url = settings->backend.base_url;
    im_request_client::HeaderList headers{{"Content-Type", "application/json"}};
    // The header is left out when basic_authorization finds no credential.
    if (auto auth = basic_authorization(app, base_file.get()))
      headers.push_back({"Authorization", std::move(*auth)});
    auto http = im_request_client::HttpClient::create(std::move(headers),
                                                      request_client_options(*base_file));
    // Whatever made create fail, the error text is fixed.
    if (!http) {
      co_return Err(
          AppError::wrapped("Failed to create request client: Failed to create HTTP client: the "
                            "HTTP library could not start"));
    }
    // 8-9.
    core.user_session = std::make_shared<AsyncMutex<UserSession>>();
    core.credentials = std::make_shared<session::Credentials>();
    core.backend_url = std::make_shared<im_request_client::BaseUrl>(std::move(base_url));
    im_request_client::ImRequestClient client;
    client.base = core.backend_url;
    client.http = std::move(http);
    // The client's tokens and base URL are the very objects the core keeps, so whatever is later
    // stored in core.credentials or core.backend_url is what the client reads.
    client.tokens = core.credentials;
    core.request_client =
        std::make_shared<AsyncMutex<im_request_client::ImRequestClient>>(std::move(client));
  }
  // Every lock taken above has ended with its block, so the core is returned unlocked.
  co_return core;
}

}  // namespace zephyn

// The system clipboard through GtkClipboard on the CLIPBOARD selection. Every request is
// asynchronous (GTK answers from the main loop); none runs a nested loop.
#include <cstring>
#include <memory>

#include "shell/clipboard.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/image_codec.h"

namespace zephyn::shell::gtk {
namespace {

enum Info : guint { kText = 1, kHtml = 2, kImage = 3 };

// What this program offers while it holds the clipboard.
struct Offer {
  std::string text;
  bool has_text = false;
  std::string html;
  bool has_html = false;
  // A picture, as the PNG file it is offered as: written before the offer is made, off the
  // main thread, so that a program asking for it is answered with a copy and no encoding.
  std::vector<std::uint8_t> png;
};

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `fn` on the main thread: at once when called there.
void on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default()))
    fn();
  else
    post_to_main(std::move(fn));
}

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offer = static_cast<const Offer*>(user);
  switch (info) {
    case kText:
      // With its length: a NUL inside the text is part of it.
      gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
      break;
    case kHtml:
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(offer->html.data()),
                             static_cast<gint>(offer->html.size()));
      break;
    case kImage:
      gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8, offer->png.data(),
                             static_cast<gint>(offer->png.size()));
      break;
  }
}

void forget(GtkClipboard*, gpointer user) { delete static_cast<Offer*>(user); }

Result<void, std::string> take(std::unique_ptr<Offer> offer) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (offer->has_text) gtk_target_list_add_text_targets(list, kText);
  if (offer->has_html)
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
  if (!offer->png.empty())
    gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, kImage);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  Offer* held = offer.release();
  const gboolean taken = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(n),
                                                     provide, forget, held);
  gtk_target_table_free(targets, n);
  if (!taken) {
    delete held;
    return Err(std::string("the clipboard could not be taken"));
  }
  // A clipboard manager, where one runs, keeps the content once the program has ended.
  gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
  return {};
}

// The first image type the clipboard offers that the media helper decodes, PNG first.
GdkAtom image_target(GdkAtom* targets, gint n) {
  for (const char* type : {"image/png", "image/jpeg", "image/bmp", "image/gif", "image/x-icon",
                           "image/vnd.microsoft.icon"}) {
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(targets[i]);
      const bool match = g_strcmp0(name, type) == 0;
      g_free(name);
      if (match) return targets[i];
    }
  }
  return GDK_NONE;
}

class GtkSystemClipboard : public Clipboard {
 public:
  void write_text(std::string text, Done done) override {
    on_main([text = std::move(text), done = std::move(done)]() mutable {
      auto offer = std::make_unique<Offer>();
      offer->text = std::move(text);
      offer->has_text = true;
      done(take(std::move(offer)));
    });
  }

  void write_html(std::string html, std::string alt_text, Done done) override {
    on_main([html = std::move(html), alt = std::move(alt_text), done = std::move(done)]() mutable {
      auto offer = std::make_unique<Offer>();
      offer->html = std::move(html);
      offer->has_html = true;
      offer->text = std::move(alt);
      offer->has_text = true;
      done(take(std::move(offer)));
    });
  }

  void write_image(Image image, Done done) override {
    // Written as PNG here, on the caller's thread (a worker of the module's): only the
    // clipboard is taken on the main thread.
    auto png = encode_png(image);
    if (!png) return done(Err(std::move(png.error())));
    on_main([png = std::move(*png), done = std::move(done)]() mutable {
      auto offer = std::make_unique<Offer>();
      offer->png = std::move(png);
      done(take(std::move(offer)));
    });
  }

  void read_text(TextDone done) override {
    on_main([done = std::move(done)]() mutable {
      // UTF8_STRING first, taken with its length, so a NUL inside comes back too; the other
      // text forms through GTK's own conversion.
      gtk_clipboard_request_contents(
          clipboard(), gdk_atom_intern_static_string("UTF8_STRING"),
          [](GtkClipboard* c, GtkSelectionData* data, gpointer user) {
            std::unique_ptr<TextDone> done(static_cast<TextDone*>(user));
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            if (length >= 0) {
              const guchar* bytes = gtk_selection_data_get_data(data);
              return (*done)(std::string(reinterpret_cast<const char*>(bytes),
                                         bytes ? static_cast<std::size_t>(length) : 0));
            }
            gtk_clipboard_request_text(
                c,
                [](GtkClipboard*, const gchar* text, gpointer user) {
                  std::unique_ptr<TextDone> done(static_cast<TextDone*>(user));
                  if (text == nullptr) return (*done)(Err(std::string(kClipboardNoText)));
                  (*done)(std::string(text));
                },
                done.release());
          },
          new TextDone(std::move(done)));
    });
  }

  void read_image(ImageDone done) override {
    on_main([done = std::move(done)]() mutable {
      gtk_clipboard_request_targets(
          clipboard(),
          [](GtkClipboard* c, GdkAtom* targets, gint n, gpointer user) {
            std::unique_ptr<ImageDone> done(static_cast<ImageDone*>(user));
            const GdkAtom target = targets ? image_target(targets, n) : GDK_NONE;
            if (target == GDK_NONE) return (*done)(Err(std::string(kClipboardNoImage)));
            gtk_clipboard_request_contents(
                c, target,
                [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
                  std::unique_ptr<ImageDone> done(static_cast<ImageDone*>(user));
                  const gint length = data ? gtk_selection_data_get_length(data) : -1;
                  if (length <= 0) return (*done)(Err(std::string(kClipboardNoImage)));
                  const guchar* bytes = gtk_selection_data_get_data(data);
                  if (bytes == nullptr) return (*done)(Err(std::string(kClipboardNoImage)));
                  // Handed over as the file it is: decoded by the caller, out of this process.
                  (*done)(std::vector<std::uint8_t>(bytes, bytes + length));
                },
                done.release());
          },
          new ImageDone(std::move(done)));
    });
  }

  void clear(Done done) override {
    on_main([done = std::move(done)] {
      // Taken with nothing to offer, then let go: no program holds the clipboard afterwards.
      auto offer = std::make_unique<Offer>();
      GtkTargetEntry nothing{const_cast<gchar*>("application/x-zephyn-nothing"), 0, 0};
      Offer* held = offer.release();
      if (!gtk_clipboard_set_with_data(clipboard(), &nothing, 1, provide, forget, held))
        delete held;
      gtk_clipboard_clear(clipboard());
      done({});
    });
  }
};

}  // namespace

std::shared_ptr<Clipboard> GtkBackend::clipboard() {
  if (!clipboard_) clipboard_ = std::make_shared<GtkSystemClipboard>();
  return clipboard_;
}

}  // namespace zephyn::shell::gtk

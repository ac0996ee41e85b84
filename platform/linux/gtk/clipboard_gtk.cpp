#include "platform/linux/gtk/clipboard_gtk.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>

#include "platform/linux/gtk/ui_queue.h"

namespace qel::gtk {

namespace {

// One operation's answer, shared by the waiting task and the UI thread. The
// task may give up at its deadline long before GTK answers (GTK waits about
// 30 s for a frozen owner); the late answer then lands here and is dropped.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Result<T> result;   // guarded by mu

  void finish(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

template <typename T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

std::unexpected<Error> expired() {
  return std::unexpected(Error("pano: süre doldu"));
}

bool past(ClipDeadline d) {
  return std::chrono::steady_clock::now() >= d;
}

// Runs start(waiter) on the UI thread unless the deadline has passed by then,
// and waits for the waiter's answer until the deadline.
template <typename T, typename Start>
Result<T> onUi(ClipDeadline deadline, Start start) {
  if (onUiThread()) return std::unexpected(Error("pano: arayüz iş parçacığından çağrıldı"));
  if (!uiLoopRunning()) return std::unexpected(Error("pano: arayüz döngüsü çalışmıyor"));
  if (past(deadline)) return expired();
  auto w = std::make_shared<Waiter<T>>();
  uiQueue().Post([w, deadline, start = std::move(start)]() mutable {
    if (past(deadline)) return w->finish(expired());
    start(w);
  });
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_until(lock, deadline, [&] { return w->done; })) {
    w->done = true;  // a late answer is dropped
    return expired();
  }
  return std::move(w->result);
}

GtkClipboard* clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

GdkAtom pngAtom() {
  return gdk_atom_intern_static_string("image/png");
}

// GTK's callbacks get a heap copy of the waiter's shared pointer and free it.
template <typename T>
gpointer hold(const WaiterPtr<T>& w) {
  return new WaiterPtr<T>(w);
}
template <typename T>
std::unique_ptr<WaiterPtr<T>> take(gpointer data) {
  return std::unique_ptr<WaiterPtr<T>>(static_cast<WaiterPtr<T>*>(data));
}

void onText(GtkClipboard*, const gchar* text, gpointer data) {
  take<std::string>(data)->get()->finish(std::string(text ? text : ""));
}

void onImage(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  auto w = take<std::string>(data);
  if (!pixbuf) return (*w)->finish(std::string());
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", &err, nullptr)) {
    std::string msg = err ? err->message : "PNG yazılamadı";
    g_clear_error(&err);
    return (*w)->finish(std::unexpected(Error("pano: " + msg)));
  }
  std::string png(buf, size);
  g_free(buf);
  (*w)->finish(std::move(png));
}

void onPng(GtkClipboard* cb, GtkSelectionData* sel, gpointer data) {
  const gint len = sel ? gtk_selection_data_get_length(sel) : -1;
  if (len > 0) {
    const guchar* bytes = gtk_selection_data_get_data(sel);
    take<std::string>(data)->get()->finish(
        std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)));
    return;
  }
  // No PNG offered: an image in another format is converted (GTK decodes it
  // and we encode PNG); none at all gives no bytes.
  gtk_clipboard_request_image(cb, onImage, data);
}

// The owned PNG bytes, handed out to whoever asks for "image/png".
void getPng(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  const auto* png = static_cast<const std::string*>(data);
  gtk_selection_data_set(sel, pngAtom(), 8, reinterpret_cast<const guchar*>(png->data()),
                         static_cast<gint>(png->size()));
}

void clearPng(GtkClipboard*, gpointer data) {
  delete static_cast<std::string*>(data);
}

class GtkClipboardImpl : public Clipboard {
 public:
  Result<std::string> ReadText(ClipDeadline deadline) override {
    return onUi<std::string>(deadline, [](const WaiterPtr<std::string>& w) {
      gtk_clipboard_request_text(clipboard(), onText, hold(w));
    });
  }

  Result<std::string> ReadPNG(ClipDeadline deadline) override {
    return onUi<std::string>(deadline, [](const WaiterPtr<std::string>& w) {
      gtk_clipboard_request_contents(clipboard(), pngAtom(), onPng, hold(w));
    });
  }

  Result<void> WriteText(const std::string& text, ClipDeadline deadline) override {
    return onUi<void>(deadline, [text](const WaiterPtr<void>& w) {
      gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
      w->finish(ok());
    });
  }

  Result<void> WritePNG(const std::string& png, ClipDeadline deadline) override {
    // The size fits the selection API: images are limited to 8 MiB.
    if (png.size() > static_cast<size_t>(G_MAXINT)) return fail("pano: görüntü çok büyük");
    return onUi<void>(deadline, [png](const WaiterPtr<void>& w) {
      static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
      auto* owned = new std::string(png);
      if (!gtk_clipboard_set_with_data(clipboard(), kTargets, 1, getPng, clearPng, owned)) {
        delete owned;
        return w->finish(fail("pano: görüntü panoya konamadı"));
      }
      w->finish(ok());
    });
  }
};

}  // namespace

Result<std::shared_ptr<Clipboard>> newClipboard() {
  Result<void> usable = onUi<void>(std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                   [](const WaiterPtr<void>& w) {
                                     if (!gdk_display_get_default() || !clipboard())
                                       return w->finish(fail("ekran açık değil"));
                                     w->finish(ok());
                                   });
  if (!usable) return std::unexpected(usable.error());
  return std::make_shared<GtkClipboardImpl>();
}

}  // namespace qel::gtk

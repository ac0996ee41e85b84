#include "platform/linux/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/linux/x11/x11_error_trap.h"

namespace qel {
namespace x11 {
namespace {

class X11Capturer : public Capturer {
 public:
  X11Capturer(Display* d, const Rect& r) : d_(d), root_(DefaultRootWindow(d)), r_(r) {
    trapErrors(d_);
  }
  ~X11Capturer() override { Close(); }

  Result<void> init(const CaptureOptions& o);
  Result<Frame> Next(std::chrono::nanoseconds timeout) override;
  void Close() override;

 private:
  bool attachShm();
  void setupDamage();
  bool waitForDamage(std::chrono::nanoseconds timeout);
  bool damagedSinceLastGrab();
  Result<void> grab();
  Result<ChannelOrder> orderOf(const XImage* img) const;

  Display* d_;
  Window root_;
  Rect r_;
  Visual* visual_ = nullptr;
  int depth_ = 0;

  XShmSegmentInfo shm_{};
  XImage* shmImage_ = nullptr;  // the shared segment's image, reused
  XImage* image_ = nullptr;     // the last XGetImage result, without shared memory

  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damageEvent_ = 0;

  bool have_ = false;  // view_ holds a valid frame
  ImageView view_;
};

Result<ChannelOrder> X11Capturer::orderOf(const XImage* img) const {
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
    if (img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff)
      return ChannelOrder::BGRA;
    if (img->red_mask == 0xff && img->green_mask == 0xff00 && img->blue_mask == 0xff0000)
      return ChannelOrder::RGBA;
  }
  return fail("desteklenmeyen piksel biçimi (" + std::to_string(img->bits_per_pixel) + " bit)");
}

bool X11Capturer::attachShm() {
  if (!XShmQueryExtension(d_)) return false;
  shmImage_ =
      XShmCreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                      static_cast<unsigned>(r_.width()), static_cast<unsigned>(r_.height()));
  if (!shmImage_) return false;
  shm_.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * shmImage_->height,
             IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    return false;
  }
  void* addr = shmat(shm_.shmid, nullptr, 0);
  if (reinterpret_cast<intptr_t>(addr) == -1) {  // shmat's (void*)-1
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    return false;
  }
  shm_.shmaddr = shmImage_->data = static_cast<char*>(addr);
  shm_.readOnly = False;
  bool attached = XShmAttach(d_, &shm_) && takeError(d_) == 0;
  // Marked for removal at once: the segment goes with the last detach, also
  // when this process dies without cleaning up.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(shm_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    shm_ = {};
    return false;
  }
  return true;
}

void X11Capturer::setupDamage() {
  int err = 0, fixesEvent = 0, major = 0, minor = 0;
  if (!XDamageQueryExtension(d_, &damageEvent_, &err) ||
      !XFixesQueryExtension(d_, &fixesEvent, &err))
    return;
  // The versions must be negotiated before the extensions' requests work.
  if (!XDamageQueryVersion(d_, &major, &minor)) return;
  major = 5;
  minor = 0;
  if (!XFixesQueryVersion(d_, &major, &minor) || major < 2) return;
  damage_ = XDamageCreate(d_, root_, XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(d_, nullptr, 0);
  if (takeError(d_) != 0) {
    damage_ = 0;
    region_ = 0;
  }
}

Result<void> X11Capturer::init(const CaptureOptions& o) {
  if (r_.width() <= 0 || r_.height() <= 0) return fail("ekran boyutu geçersiz");
  int s = DefaultScreen(d_);
  visual_ = DefaultVisual(d_, s);
  depth_ = DefaultDepth(d_, s);
  if (o.shm) attachShm();
  if (o.damage) setupDamage();
  return ok();
}

bool X11Capturer::waitForDamage(std::chrono::nanoseconds timeout) {
  // XDamageReportNonEmpty sends one notification when the damage region
  // goes from empty to non-empty, and damagedSinceLastGrab() empties it:
  // no notification means nothing changed anywhere since the last check,
  // which needs no request to the server at all.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  bool notified = false;
  for (;;) {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == damageEvent_ + XDamageNotify) notified = true;
    }
    if (notified || connectionLost(d_)) return true;
    const std::chrono::nanoseconds left = deadline - Steady::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
    if (ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
      return true;  // the next request finds the connection broken
  }
}

bool X11Capturer::damagedSinceLastGrab() {
  // Damage notifications only say "something changed somewhere"; the region
  // says where. Drop the events so they do not pile up.
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
  }
  XDamageSubtract(d_, damage_, None, region_);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(d_, region_, &n);
  bool hit = false;
  for (int i = 0; i < n && !hit; ++i) {
    const XRectangle& q = rects[i];
    hit = q.x < r_.max.x && q.x + q.width > r_.min.x && q.y < r_.max.y && q.y + q.height > r_.min.y;
  }
  if (rects) XFree(rects);
  return hit;
}

Result<void> X11Capturer::grab() {
  have_ = false;
  const XImage* img = nullptr;
  if (shmImage_) {
    if (!XShmGetImage(d_, root_, shmImage_, r_.min.x, r_.min.y, AllPlanes)) {
      int code = takeError(d_, false);
      return fail("ekran görüntüsü alınamadı (X hata kodu " + std::to_string(code) + ")");
    }
    img = shmImage_;
  } else {
    if (image_) XDestroyImage(image_);
    image_ = XGetImage(d_, root_, r_.min.x, r_.min.y, static_cast<unsigned>(r_.width()),
                       static_cast<unsigned>(r_.height()), AllPlanes, ZPixmap);
    if (!image_) {
      int code = takeError(d_, false);
      return fail("ekran görüntüsü alınamadı (X hata kodu " + std::to_string(code) + ")");
    }
    img = image_;
  }
  Result<ChannelOrder> order = orderOf(img);
  if (!order) return std::unexpected(order.error());
  view_ = {reinterpret_cast<const uint8_t*>(img->data), r_.width(), r_.height(),
           static_cast<size_t>(img->bytes_per_line), *order};
  have_ = true;
  return ok();
}

Result<Frame> X11Capturer::Next(std::chrono::nanoseconds timeout) {
  if (!d_) return fail("yakalayıcı kapalı");
  if (damage_) {
    // With a frame in hand, wait for the screen to change (up to the
    // timeout) rather than grab again: a change is grabbed as soon as it is
    // reported, and an idle screen costs no request at all.
    if (have_ && !waitForDamage(timeout)) return Frame{view_, false};
    // Damage is taken before the grab: a change after it shows up next time.
    bool damaged = damagedSinceLastGrab();
    if (connectionLost(d_)) {
      have_ = false;
      return fail("X sunucusu bağlantısı koptu");
    }
    if (have_ && !damaged) return Frame{view_, false};
  }
  Result<void> g = grab();
  if (connectionLost(d_)) {
    have_ = false;
    return fail("X sunucusu bağlantısı koptu");
  }
  if (!g) return std::unexpected(g.error());
  return Frame{view_, true};
}

void X11Capturer::Close() {
  if (!d_) return;
  if (damage_) XDamageDestroy(d_, damage_);
  if (region_) XFixesDestroyRegion(d_, region_);
  if (shmImage_) {
    XShmDetach(d_, &shm_);
    XSync(d_, False);
    shmdt(shm_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
  }
  if (image_) XDestroyImage(image_);
  untrapErrors(d_);
  XCloseDisplay(d_);
  d_ = nullptr;
  have_ = false;
}

}  // namespace

Result<std::unique_ptr<Capturer>> createCapturer(const Screen& screen, CaptureOptions options) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("X sunucusuna bağlanılamadı");
  auto cap = std::make_unique<X11Capturer>(d, screen.bounds);
  Result<void> r = cap->init(options);
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Capturer>(std::move(cap));
}

}  // namespace x11
}  // namespace qel

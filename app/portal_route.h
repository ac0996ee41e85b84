#pragma once

// The desktop portal's route for sessions (Wayland desktops without the GNOME
// compositor's own API: KDE Plasma and others): what the composition root
// gives the session factory, and what the end-to-end tests run without the
// host's window.

#include <memory>

#include "input/input.h"
#include "session/session.h"
#include "shell/task.h"

namespace qel::wayland {
class PortalDesktop;
struct PortalOptions;
}  // namespace qel::wayland

namespace qel::app {

// What the person at the computer reads in the window while the desktop's
// permission dialog waits for them, with and without input.
inline constexpr const char* kPortalAskText =
    "Ekranınızda bir izin penceresi açıldı. Destek uzmanının ekranınızı görebilmesi için "
    "paylaşılacak ekranı seçin ve “Uzaktan etkileşime izin ver” (Allow remote interaction) "
    "seçeneğini açın: kapalı kalırsa uzman fare ve klavyeyi kullanamaz. Ardından “Paylaş” "
    "(Share) düğmesine basın. Pencere yanıtlanmazsa oturum kendiliğinden sona erer.";
inline constexpr const char* kPortalAskViewOnlyText =
    "Ekranınızda bir izin penceresi açıldı. Destek uzmanının ekranınızı görebilmesi için "
    "paylaşılacak ekranı seçip “Paylaş” (Share) düğmesine basın. Pencere yanıtlanmazsa "
    "oturum kendiliğinden sona erer.";
// What the viewer reads meanwhile.
inline constexpr const char* kPortalWaitText =
    "Karşı taraftaki kişiden ekran paylaşımı için izin isteniyor; kişinin izin penceresini "
    "yanıtlaması bekleniyor.";
// Why there is no shared clipboard on this route.
inline constexpr const char* kPortalNoClipText = "bu masaüstünün portalı pano paylaşımı sunmuyor";
// The settings file's member that keeps the portal's restore token.
inline constexpr const char* kPortalTokenKey = "portalRestoreToken";

// Keeps the portal's restore token in the settings file (kPortalTokenKey):
// read before each session, replaced when the portal hands out one.
void keepTokenInSettings(wayland::PortalOptions& options);

// Sets the sessions' hold (one portal session per viewer session: the
// person's permission is asked at its start, its input warmed up on
// `blocking` once granted, closed at its end, the dialog too when it is
// still open), screens, capture and the clipboard's absence over `desktop`,
// and returns the input dispatcher over the portal's injector. `blocking`
// must outlive every session. The lock is left to the caller.
std::shared_ptr<Input> composePortalSessions(const std::shared_ptr<wayland::PortalDesktop>& desktop,
                                             SessionDeps& sessions, BlockingPool& blocking);

}  // namespace qel::app

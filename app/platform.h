#pragma once

// The product's object graph below the Host, built from the subsystems and
// the platform's pieces. The only product code besides platform/ that knows
// which platform it runs on; one implementation per platform
// (platform_linux.cpp), chosen by the build.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/local_lock.h"
#include "shell/error.h"
#include "shell/task.h"
#include "signaling/host_deps.h"
#include "ui/webui.h"

namespace qel::app {

struct Platform {
  // The sessions' blocking clipboard calls (the synchronisation's reads);
  // first, so that it outlives everything that posts to it.
  std::shared_ptr<BlockingPool> blocking;
  // Page functions that may block (the file dialog, the update) and the
  // desktop's file-manager calls; outlives the window that posts to it.
  std::unique_ptr<BlockingPool> uiTasks;
  // The desktop route's process-wide connection (the GNOME compositor's
  // service on Wayland; null on X11); sessions and the injector share it.
  std::shared_ptr<void> desktop;
  // The display's keep-awake requests, in order, off the callers' threads.
  std::unique_ptr<ThreadSequence> awakeSeq;
  std::shared_ptr<void> awake;
  // The lock on local input, shared by the sessions, and the sequence its
  // unlock callbacks run on, which must outlive it.
  std::unique_ptr<ThreadSequence> unlockSeq;
  std::shared_ptr<LocalLock> lock;
  // The window; the main sequence owns it for the whole run, and it must
  // outlive the Host.
  std::unique_ptr<WebUI> ui;
  // What the Host is given: the session factory over the WebRTC peer,
  // screens, capture, clipboard and the incoming-files folder; the input
  // dispatcher over the desktop's injector; the file dialog; keep-awake;
  // self-update of the installation folder.
  HostDeps hostDeps;
};

// The host configuration files in the order they are read
// (shell/host_config.h): the system's, the installation folder's when the
// program runs from one, the one in settingsDir.
std::vector<std::string> HostConfigFiles(const std::string& settingsDir);

// Builds the platform's pieces on the calling thread, which becomes the UI
// thread, for the desktop route chosen from the session, "--desktop=" and
// QEL_DESKTOP (logged, and shown in the window). Fails only when there is no
// window; a missing input injector is logged and leaves remote input off; a
// desktop no route works on leaves sessions without picture or input.
Result<Platform> MakePlatform();

// Waits for the platform's background teardowns (peer connections closed
// late in the run) to finish. Main thread, after the Host is gone.
void DrainPlatform();

// Makes the operating system's requests to stop (SIGINT, SIGTERM, SIGHUP)
// run quit on the UI thread. UI thread, before the window's loop runs.
void QuitOnSignals(std::function<void()> quit);

}  // namespace qel::app

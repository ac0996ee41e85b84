#pragma once

#include <cstdint>
#include <string>

namespace qel {

// What the page's functions ask of the controller. The Host implements it;
// the window calls it from the UI thread (NewPassword, Disconnect, SendChat,
// CancelTransfer, HasSession inline; SendFiles, Unblock, InstallUpdate and
// StopUpdate from tasks of their own, since they may block).
class HostActions {
 public:
  virtual ~HostActions() = default;
  virtual void NewPassword() = 0;
  virtual void Disconnect() = 0;
  virtual void SendChat(const std::string& text) = 0;
  virtual void SendFiles() = 0;
  virtual void CancelTransfer(const std::string& dir, uint32_t id) = 0;
  virtual void Unblock() = 0;
  virtual void InstallUpdate() = 0;
  virtual void StopUpdate() = 0;
  // Whether a session is current (qelCollapse acts only during a session).
  virtual bool HasSession() = 0;
};

}  // namespace qel

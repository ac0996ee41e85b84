#pragma once

namespace qel {

// What the Host needs of the shared input dispatcher. The real dispatcher
// (input.h) implements it, and the session factory is given the same object
// for the sessions' input events.
class InputReleaser {
 public:
  virtual ~InputReleaser() = default;
  // Lets go of every key and button still held down. Any thread.
  virtual void ReleaseAll() = 0;
};

}  // namespace qel

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel {

// Shows the viewer's last picture again without the encoder.
//
// A still screen is still sent once a second, so that the viewer keeps a
// live stream (and keeps answering with receiver reports). Encoding an
// unchanged picture costs the encoder nearly as much as a changed one (its
// screen-content analysis runs on every picture), while the picture it makes
// is all but empty. This makes that picture directly: a P picture whose
// macroblocks are all skipped, that is, an exact copy of the decoder's last
// reference picture. It is a non-reference picture, so the encoder's next
// picture follows the last one it made as if nothing came between: its
// frame number and its references stay valid.
//
// It reads what it needs from the encoder's own output: the parameter sets
// (sent with each IDR picture) and the header of each picture's first slice.
// Where that output uses something this writer does not write or cannot
// account for (arithmetic coding, field pictures, several slice groups,
// weighted prediction, a picture marked long-term, a non-reference picture
// of the encoder's own), no repeat is offered and the caller encodes.
//
// Used by one thread at a time (the video pipeline's task).
class PictureRepeater {
 public:
  // Notes the encoder's access unit (Annex B) for the screen as it is now.
  // Empty when the encoder skipped the picture: the viewer then holds an
  // older screen, and no repeat is offered until the encoder makes one.
  void Encoded(std::span<const uint8_t> au);

  // The access unit that shows the last picture noted by Encoded() again, or
  // nothing when the stream seen so far allows none. It stays valid until
  // the next call. Each repeat counts as sent: with picture order type 2
  // only one may follow a picture of the encoder.
  std::optional<std::span<const uint8_t>> Repeat();

 private:
  struct Sps {
    int log2MaxFrameNum = 0;
    int pocType = 0;
    int log2MaxPocLsb = 0;
    int mbs = 0;  // macroblocks in a picture
  };
  struct Pps {
    int sps = 0;
    bool bottomFieldPoc = false;
    bool redundantPicCnt = false;
    bool deblockingControl = false;
    bool usable = false;  // CAVLC, one slice group, no weighted prediction
  };
  void sps(std::span<const uint8_t> rbsp);
  void pps(std::span<const uint8_t> rbsp);
  void slice(std::span<const uint8_t> rbsp, int refIdc, bool idr);

  std::array<std::optional<Sps>, 32> sps_;
  std::array<std::optional<Pps>, 256> pps_;

  // The last picture noted, when a repeat of it can be written.
  bool ready_ = false;
  int ppsId_ = 0;
  uint32_t frameNum_ = 0;  // of the last reference picture
  uint32_t pocLsb_ = 0;    // of the last reference picture (type 0)
  int repeats_ = 0;        // written since that picture

  std::vector<uint8_t> rbsp_;  // the NAL unit being read
  std::vector<uint8_t> out_;
};

}  // namespace qel

/*
 * Defines a GObject subclass of GStreamer's RTP header extension whose payload is three zero
 * bytes. The class init fills the parent's function table with the callbacks here, and
 * newPlayoutDelayExtension() makes an instance and gives it its id. Instances add no state of
 * their own, so the callbacks ignore the object they are given.
 */
#include "platform/linux/webrtc/playout_delay.h"

namespace {

// The parent has to be the first member, because GObject casts the same pointer between the two
// types.
struct QelPlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct QelPlayoutDelayClass {
  GstRTPHeaderExtensionClass parentClass;
};

// GObject's type macros, as C code writes them.
// NOLINTBEGIN
G_DEFINE_TYPE(QelPlayoutDelay, qel_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)
// NOLINTEND

void qel_playout_delay_init(QelPlayoutDelay*) {}

// Streaming thread of the payloader for the callbacks below.
GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return 3;
}

// Two 12-bit values in units of 10 ms, minimum then maximum: both 0.
gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // Checked before the buffer is touched; a negative result reports failure to the caller.
  if (size < 3) return -1;
  data[0] = data[1] = data[2] = 0;
  return 3;
}

gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
  // Succeeds without looking at the data, so a received value has no effect.
  return TRUE;
}

void qel_playout_delay_class_init(QelPlayoutDelayClass* klass) {
  GstRTPHeaderExtensionClass* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supportedFlags;
  ext->get_max_size = maxSize;
  ext->write = write;
  ext->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to show frames at once", "Temrik");
  gst_rtp_header_extension_class_set_uri(ext, qel::webrtc::kPlayoutDelayUri);
}

}  // namespace

namespace qel::webrtc {

GstRTPHeaderExtension* newPlayoutDelayExtension(guint id) {
  auto* ext = GST_RTP_HEADER_EXTENSION(g_object_new(qel_playout_delay_get_type(), nullptr));
  // A new object's reference is floating; sinking it makes it a full one that belongs to the
  // caller.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, id);
  return ext;
}

}  // namespace qel::webrtc

// The selected candidate pair from webrtcbin's statistics.

#include "platform/linux/webrtc/handles.h"

namespace qel::webrtc {
namespace {

constexpr auto kStatsDeadline = std::chrono::seconds(3);

// The entry with this id, or nullptr.
const GstStructure* entry(const GstStructure* stats, const std::string& id) {
  // text() turns a missing field into an empty string, so a reference that was absent ends here as
  // not found.
  if (id.empty()) return nullptr;
  const GValue* v = gst_structure_get_value(stats, id.c_str());
  if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) return nullptr;
  return gst_value_get_structure(v);
}

std::string text(const GstStructure* s, const char* field) {
  const gchar* v = s ? gst_structure_get_string(s, field) : nullptr;
  return v ? v : "";
}

// Folds the long spellings into the short ICE names, so "server-reflexive" becomes "srflx". Any
// other value, an empty one included, becomes "unknown".
std::string candidateType(const std::string& t) {
  if (t == "host") return "host";
  if (t == "srflx" || t == "server-reflexive" || t == "serverreflexive") return "srflx";
  if (t == "prflx" || t == "peer-reflexive" || t == "peerreflexive") return "prflx";
  if (t == "relay" || t == "relayed") return "relay";
  return "unknown";
}

// A candidate entry is one that carries a candidate type; the entries' own
// type labels are not to be trusted (webrtcbin swaps local and remote).
bool isCandidate(const GstStructure* s) {
  return s && gst_structure_has_field(s, "candidate-type");
}

}  // namespace

// Follows ids through the reply: some entry names the selected pair, and the pair names its local
// and remote candidates. The pair and the local candidate are required, while without a remote one
// path.remote keeps its initial value.
Result<CandidatePath> selectedPath(Core& core) {
  if (core.IsClosing()) return fail("peer connection is closed");
  PromiseWait w;
  // The null pad asks for the statistics of the whole connection, not of one stream.
  g_signal_emit_by_name(core.webrtc, "get-stats", nullptr, w.promise());
  auto reply = w.Wait(kStatsDeadline, "statistics");
  if (!reply) return std::unexpected(reply.error());
  // Borrowed from reply, as are the entries found through it, so reply has to outlive them.
  const GstStructure* stats = reply->get();

  std::string pairID;
  // Entries without the field give an empty string, so the loop runs on to the first that names a
  // pair.
  for (int i = 0; i < gst_structure_n_fields(stats) && pairID.empty(); ++i) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (v && GST_VALUE_HOLDS_STRUCTURE(v))
      pairID = text(gst_value_get_structure(v), "selected-candidate-pair-id");
  }
  const GstStructure* pair = entry(stats, pairID);
  if (!pair) return fail("no selected candidate pair");
  const GstStructure* local = entry(stats, text(pair, "local-candidate-id"));
  if (!isCandidate(local)) return fail("no statistics for the local candidate");

  CandidatePath path;
  path.local = candidateType(text(local, "candidate-type"));
  if (path.local == "relay") {
    // Stays 0 when the entry has no priority field.
    guint priority = 0;
    gst_structure_get_uint(local, "priority", &priority);
    path.relay = relayTransport(core.ice, priority, text(local, "relay-protocol"));
  }
  const GstStructure* remote = entry(stats, text(pair, "remote-candidate-id"));
  if (isCandidate(remote)) path.remote = candidateType(text(remote, "candidate-type"));
  return path;
}

}  // namespace qel::webrtc

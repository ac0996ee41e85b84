/*
 * Edits SDP as plain lines of text, without building a parsed model. The text is split into lines
 * without terminators, forEachSection walks the blocks that start at an "m=" line, and each editor
 * rebuilds its block in a separate vector, splices it back and returns the block's new end. Those
 * returned indices keep the walk correct while the shared vector grows or shrinks. Session-level
 * lines before the first "m=" are never handed to an editor, and joining ends each line with CRLF.
 */
#include "platform/linux/webrtc/offer_sdp.h"

#include <vector>

namespace qel::webrtc {
namespace {

std::vector<std::string> splitLines(std::string_view sdp) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    // Both CRLF and bare LF input are accepted, and blank lines are dropped: "a\r\n\r\nb" gives
    // two lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Calls edit(first, last) for each media section [first, last) of lines.
template <typename F>
void forEachSection(std::vector<std::string>& lines, F edit) {
  size_t i = 0;
  while (i < lines.size()) {
    if (!startsWith(lines[i], "m=")) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < lines.size() && !startsWith(lines[end], "m=")) ++end;
    // edit may change the number of lines, so the old end is stale after this call. The returned
    // index must lie beyond i, or the loop would not advance.
    size_t newEnd = edit(i, end);
    i = newEnd;
  }
}

size_t setMessageSizeIn(std::vector<std::string>& lines, size_t first, size_t last, int bytes) {
  if (!startsWith(lines[first], "m=application")) return last;
  std::vector<std::string> section;
  // Zero means no a=sctp-port line was seen: the "m=" line takes index 0 of the section, so a real
  // insert position is at least 1.
  size_t insertAt = 0;
  for (size_t j = first; j < last; ++j) {
    if (startsWith(lines[j], "a=max-message-size:")) continue;
    section.push_back(lines[j]);
    if (startsWith(lines[j], "a=sctp-port:")) insertAt = section.size();
  }
  if (insertAt == 0) insertAt = section.size();
  section.insert(section.begin() + static_cast<long>(insertAt),
                 "a=max-message-size:" + std::to_string(bytes));
  lines.erase(lines.begin() + static_cast<long>(first), lines.begin() + static_cast<long>(last));
  lines.insert(lines.begin() + static_cast<long>(first), section.begin(), section.end());
  return first + section.size();
}

size_t editVideo(std::vector<std::string>& lines, size_t first, size_t last,
                 std::string_view msid) {
  if (!startsWith(lines[first], "m=video")) return last;
  const std::string pt = std::to_string(kH264PayloadType);
  // The trailing space keeps 102 from also matching a longer number such as 1020.
  const std::string fb = "a=rtcp-fb:" + pt + " ";
  std::vector<std::string> section;
  for (size_t j = first; j < last; ++j) {
    const std::string& l = lines[j];
    // Old lines go wherever they stand and are written again after the rtpmap line, so a second
    // pass gives the same text.
    if (startsWith(l, fb) || startsWith(l, "a=fmtp:" + pt + " ")) continue;
    if (!msid.empty() && startsWith(l, "a=msid:")) continue;
    section.push_back(l);
    if (!msid.empty() && startsWith(l, "a=mid:")) section.push_back("a=msid:" + std::string(msid));
    if (startsWith(l, "a=rtpmap:" + pt + " ")) {
      section.push_back("a=rtcp-fb:" + pt + " goog-remb");
      section.push_back("a=rtcp-fb:" + pt + " ccm fir");
      section.push_back("a=rtcp-fb:" + pt + " nack");
      section.push_back("a=rtcp-fb:" + pt + " nack pli");
      section.push_back("a=fmtp:" + pt + " " + std::string(kH264Fmtp));
    }
  }
  lines.erase(lines.begin() + static_cast<long>(first), lines.begin() + static_cast<long>(last));
  lines.insert(lines.begin() + static_cast<long>(first), section.begin(), section.end());
  return first + section.size();
}

}  // namespace

std::string setMaxMessageSize(std::string_view sdp, int bytes) {
  auto lines = splitLines(sdp);
  forEachSection(lines, [&](size_t a, size_t b) { return setMessageSizeIn(lines, a, b, bytes); });
  return joinLines(lines);
}

std::vector<std::string> sectionMids(std::string_view sdp) {
  std::vector<std::string> mids;
  for (const auto& l : splitLines(sdp)) {
    // An entry per "m=" line, even without a mid, keeps each index equal to the section's
    // position. A mid before the first section is ignored, and a repeated one overwrites the
    // earlier.
    if (startsWith(l, "m="))
      mids.emplace_back();
    else if (startsWith(l, "a=mid:") && !mids.empty())
      mids.back() = l.substr(6);
  }
  return mids;
}

std::string editOffer(std::string_view sdp, std::string_view msid) {
  auto lines = splitLines(sdp);
  forEachSection(lines, [&](size_t a, size_t b) {
    // editVideo can move the section's end, so the next editor must get the new one, not b.
    size_t end = editVideo(lines, a, b, msid);
    return setMessageSizeIn(lines, a, end, kMaxMessageSize);
  });
  return joinLines(lines);
}

}  // namespace qel::webrtc

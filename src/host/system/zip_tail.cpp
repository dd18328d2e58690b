/*
 * Searches a file's last bytes backwards for ZIP end records, keeps those whose comment reaches
 * the end or is followed by uniform fill bytes, and picks one to tell how much padding follows the
 * archive.
 */
#include "host/system/zip_tail.h"

#include <algorithm>

namespace host {
namespace {

constexpr std::size_t kCommentLengthField = 20;

bool all_padding(std::string_view bytes) {
  if (bytes.empty()) return true;
  char fill = bytes.front();
  if (fill != kCtrlZ && fill != '\0') return false;
  return std::all_of(bytes.begin(), bytes.end(), [fill](char c) { return c == fill; });
}

}  // namespace

std::vector<EndRecordCandidate> end_record_candidates(std::string_view tail) {
  std::vector<EndRecordCandidate> found;
  if (tail.size() < kEndRecordSize) return found;
  // Only starts where all 22 bytes fit are searched, which keeps the length reads in bounds: a
  // 30-byte tail allows positions 0 to 8.
  std::string_view searched =
      tail.substr(0, tail.size() - kEndRecordSize + kEndRecordSignature.size());
  for (std::size_t at = searched.rfind(kEndRecordSignature); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : searched.rfind(kEndRecordSignature, at - 1)) {
    std::size_t length = static_cast<unsigned char>(tail[at + kCommentLengthField]) |
                         static_cast<std::size_t>(
                             static_cast<unsigned char>(tail[at + kCommentLengthField + 1]))
                             << 8;
    std::size_t comment_end = at + kEndRecordSize + length;
    if (comment_end > tail.size()) continue;
    if (!all_padding(tail.substr(comment_end))) continue;
    found.push_back({at, tail.size() - comment_end});
  }
  return found;
}

std::size_t transfer_padding(std::string_view tail) {
  std::vector<EndRecordCandidate> found = end_record_candidates(tail);
  if (found.empty()) return 0;
  for (const EndRecordCandidate& candidate : found) {
    // A signature inside a comment can look like a nearer record, so an exact fit further back
    // wins over it.
    if (candidate.padding == 0) return 0;
  }
  return found.front().padding;
}

}  // namespace host

/*
 * Converts between tab-separated text and manifest records; fields are not escaped, so a tab or
 * newline inside one would not survive the round trip.
 */
#include "tools/prepare/manifest.h"

#include <algorithm>

namespace prepare {

ParsedManifest ParseManifest(std::string_view text) {
  ParsedManifest parsed;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would repeat
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    // An empty field before a tab counts, but a line ending at its fourth tab yields four fields
    // and is broken.
    while (fields.size() < 5 && !line.empty()) {
      const size_t tab = line.find('\t');
      fields.emplace_back(line.substr(0, tab));
      line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    if (fields.size() < 5) {
      if (parsed.broken == 0) parsed.broken = number;
      continue;
    }
    parsed.lines.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], number});
  }
  return parsed;
}

std::string ManifestText(std::vector<ManifestLine> lines) {
  std::sort(lines.begin(), lines.end(), [](const ManifestLine& a, const ManifestLine& b) { return a.file < b.file; });
  std::string out;
  for (const ManifestLine& m : lines)
    out += m.file + "\t" + m.square + "\t" + m.product + "\t" + m.date + "\t" + m.srsName + "\n";
  return out;
}

}  // namespace prepare

/*
 * Shapes update data into the JSON records sent as answers and events. from_update shortens the
 * notes through cut_notes and writes the date through format_pub_date, so UpdateInfo already holds
 * finished text when to_json runs. Keys are inserted in the order in which they are to appear.
 */
#include "updates/records.hpp"

#include <cstdio>
#include <cstdlib>

#include "updates/texts.hpp"

namespace corvel::updates {

shell::Record UpdateCapabilities::to_json() const {
  shell::Record r = shell::Record::object();
  r["currentVersion"] = current_version;
  r["automatic"] = automatic;
  r["distribution"] = distribution;
  return r;
}

UpdateInfo UpdateInfo::from_update(const updater::Update& update) {
  UpdateInfo info;
  info.version = update.version;
  info.current_version = update.current_version;
  if (update.notes) info.notes = cut_notes(*update.notes);
  if (update.pub_date) info.pub_date = format_pub_date(*update.pub_date);
  return info;
}

shell::Record UpdateInfo::to_json() const {
  shell::Record r = shell::Record::object();
  r["version"] = version;
  r["currentVersion"] = current_version;
  // A missing value is written as null, so the key is present either way.
  r["notes"] = notes ? shell::Record(*notes) : shell::Record(nullptr);
  r["pubDate"] = pub_date ? shell::Record(*pub_date) : shell::Record(nullptr);
  return r;
}

shell::Record UpdateProgress::to_json() const {
  shell::Record r = shell::Record::object();
  r["phase"] = phase;
  r["downloaded"] = downloaded;
  r["total"] = total ? shell::Record(*total) : shell::Record(nullptr);
  r["version"] = version;
  return r;
}

std::string cut_notes(const std::string& notes) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Each scalar value starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the limit, so none is split. With 4001
      // two-byte characters the last one starts at byte 8000, and 8000 bytes are kept.
      if (chars == kMaxUpdateNotesChars) return notes.substr(0, i);
      ++chars;
    }
  }
  return notes;
}

std::string format_pub_date(const updater::DateTime& at) {
  char buf[96];
  const long long year = at.year;
  // The sign is written apart from the digits because %04lld would count it in the width: year -5
  // would give "-005" instead of "-0005".
  std::string text = year < 0 ? "-" : "";
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %u:%02u:%02u.", std::llabs(year), at.month, at.day, at.hour,
                at.minute, at.second);
  text += buf;
  // Padding to nine digits keeps the leading zeros of the fraction. Trailing zeros then go, down
  // to one digit: 250000000 becomes "25" and 0 becomes "0".
  std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(at.nanosecond));
  std::string fraction = buf;
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  text += fraction;
  const int offset = at.offset_seconds;
  // The parts are taken from the magnitude so that the sign appears once. For -3723 that is 1
  // hour, 62 % 60 = 2 minutes and 3 seconds, written "-01:02:03".
  const int magnitude = std::abs(offset);
  std::snprintf(buf, sizeof buf, " %c%02d:%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                magnitude % 60);
  text += buf;
  return text;
}

}  // namespace corvel::updates

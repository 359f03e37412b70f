/*
 * Renders a finished Summary either as aligned text lines or as one JSON object on a single line.
 * Both formatters read the same Stats through its sequence, level and jitter parts and change
 * nothing, so they can be called in either order. They differ in how they treat absent values: the
 * text mostly leaves the line out, while the JSON keeps the key and writes null. Small helpers at
 * the top share the derived values and do the escaping for JSON.
 */
#include "summary.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/format.h"
#include "platform/net/address.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace receiver {
namespace {

std::string_view TransportName(Transport t) { return t == Transport::Udp ? "udp" : "tcp"; }

// Duplicates never reach the meter, so this is the length of distinct sound received, not of all
// packets.
double AudioSeconds(const LevelMeter& m) { return static_cast<double>(m.Frames()) / proto::SampleRate; }

// JSON has no infinity: a silent channel's level is null.
std::string JsonLevel(const std::optional<double>& db) { return db ? platform::Fixed(*db, 2) : "null"; }

// A JSON string. Bytes that are not UTF-8 (a name off the network may hold any)
// become U+FFFD, so the object always parses; DEL and the C1 controls are escaped
// too, so the object shown on a terminal cannot drive it.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Quotes and backslashes would end or alter the string, so each gets a backslash in front.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const auto ch = platform::DecodeUtf8(s, i); ch.valid && ch.code <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(ch.code));
      i += ch.size - 1;
    } else if (ch.valid) {
      out.append(s.substr(i, ch.size));
      i += ch.size - 1;
    } else {
      // Only the one bad byte is consumed and decoding resumes at the next, so two stray bytes
      // give two replacement characters.
      out += "\\ufffd";
    }
  }
  return out + "\"";
}

// The time from the last packet to the end.
double SilentEnd(const Summary& s) { return std::max(0.0, s.seconds - s.lastPacketSeconds.value_or(s.seconds)); }

std::string SenderAddress(const FoundService& f) { return platform::Address::IPv4(f.ipv4, f.port).ToString(); }

}  // namespace

std::string FormatText(const Summary& s) {
  // The pointer is followed without a check, so the caller must set stats and keep it alive for
  // the call.
  const Stats& st = *s.stats;
  const SequenceTracker& seq = st.Sequence();
  const LevelMeter& lvl = st.Level();
  std::string out = fmt::format("orvalcast-recv: {} port {}, ended by {} after {} s\n", TransportName(s.transport),
                                s.port, Name(s.end), platform::Fixed(s.seconds, 1));
  if (s.discovered) {
    // The instance and host names are text and go through Printable; the address is built from
    // numbers and needs no such step.
    out += fmt::format("sender      {} at {} ({})\n", platform::Printable(s.discovered->instance), SenderAddress(*s.discovered),
                       platform::Printable(s.discovered->host));
  }
  out += fmt::format("packets     {} ({} bytes)\n", st.Packets(), st.Bytes());
  // Before the first packet both numbers are 0, which would read as a real sequence number.
  if (seq.Started()) out += fmt::format("sequence    {} .. {}\n", seq.First(), seq.Highest());
  out += fmt::format("lost        {}\n", seq.Lost());
  out += fmt::format("reordered   {}\n", seq.Reordered());
  out += fmt::format("duplicates  {}\n", seq.Duplicates());
  if (seq.Restarts() > 0) out += fmt::format("restarts    {}\n", seq.Restarts());
  out += fmt::format("malformed   {}\n", st.Malformed());
  out += fmt::format("loss        {} %\n", platform::Fixed(seq.LossPercent(), 2));
  out += fmt::format("longest gap {} packets ({} ms)\n", st.LongestGap(), platform::Fixed(st.LongestGapMs(), 0));
  // Without a valid packet there is no moment to measure from, so the whole line is left out.
  if (s.lastPacketSeconds) {
    out += fmt::format("last packet {} s after the start, {} s before the end\n",
                       platform::Fixed(*s.lastPacketSeconds, 1), platform::Fixed(SilentEnd(s), 1));
  }
  out += fmt::format("late        {}\n", st.Late());
  // The meter may have no value to give, and then no jitter line appears rather than a misleading
  // 0.
  if (auto j = st.Jitter().Ms()) out += fmt::format("jitter      {} ms\n", platform::Fixed(*j, 3));
  // Payload limits and levels mean nothing before a valid packet. Duplicates count here, but
  // malformed packets do not.
  if (st.Packets() > 0) {
    // A frame count is given only when all payloads had one size. The division drops a partial
    // frame, as the level meter does.
    if (st.PayloadMin() == st.PayloadMax()) {
      out += fmt::format("payload     {} bytes ({} frames)\n", st.PayloadMin(), st.PayloadMin() / proto::FrameSize);
    } else {
      out += fmt::format("payload     {} to {} bytes\n", st.PayloadMin(), st.PayloadMax());
    }
    out += fmt::format("audio       {} s\n", platform::Fixed(AudioSeconds(lvl), 2));
    std::string level = "level      ", peak = "peak       ", freq = "frequency  ";
    for (int ch = 0; ch < LevelMeter::Channels; ++ch) {
      // The labels suit two channels: every index but 0 is called R.
      const char* name = ch == 0 ? "L" : "R";
      auto db = lvl.RmsDbfs(ch);
      // An empty level means every sample was 0 or there were no whole frames, so it is shown as a
      // word instead of a number.
      level += fmt::format(" {} {}", name, db ? platform::Fixed(*db, 1) + " dBFS" : std::string("silent"));
      peak += fmt::format(" {} {}", name, lvl.Peak(ch));
      freq += fmt::format(" {} {} Hz", name, platform::Fixed(lvl.FrequencyHz(ch), 0));
    }
    out += level + "\n" + peak + "\n" + freq + "\n";
  }
  if (!s.wavPath.empty()) out += fmt::format("wav         {}\n", s.wavPath);
  return out;
}

std::string FormatJson(const Summary& s) {
  const Stats& st = *s.stats;
  const SequenceTracker& seq = st.Sequence();
  const LevelMeter& lvl = st.Level();
  // Null keeps "nothing received" apart from a stream whose number really is 0.
  auto seqField = [&](uint32_t v) { return seq.Started() ? std::to_string(v) : std::string("null"); };
  // The object is put together by hand: the first group has no leading comma and each later piece
  // starts with one, so a new field must follow that pattern.
  std::string out = "{";
  out += fmt::format("\"transport\":\"{}\",\"port\":{},\"end\":\"{}\",\"seconds\":{}", TransportName(s.transport),
                     s.port, Name(s.end), platform::Fixed(s.seconds, 3));
  out += fmt::format(",\"packets\":{},\"bytes\":{},\"first_seq\":{},\"last_seq\":{}", st.Packets(), st.Bytes(),
                     seqField(seq.First()), seqField(seq.Highest()));
  out += fmt::format(",\"lost\":{},\"reordered\":{},\"duplicates\":{},\"restarts\":{},\"malformed\":{}", seq.Lost(),
                     seq.Reordered(), seq.Duplicates(), seq.Restarts(), st.Malformed());
  out += fmt::format(",\"payload_min\":{},\"payload_max\":{},\"frames\":{},\"audio_seconds\":{}", st.PayloadMin(),
                     st.PayloadMax(), lvl.Frames(), platform::Fixed(AudioSeconds(lvl), 3));
  // Both channels are written out by index, so these arrays depend on the meter having at least
  // two.
  out += fmt::format(",\"rms_dbfs\":[{},{}],\"peak\":[{},{}],\"freq_hz\":[{},{}]", JsonLevel(lvl.RmsDbfs(0)),
                     JsonLevel(lvl.RmsDbfs(1)), lvl.Peak(0), lvl.Peak(1), platform::Fixed(lvl.FrequencyHz(0), 1),
                     platform::Fixed(lvl.FrequencyHz(1), 1));
  // JsonString adds its own quotes, so the format has none around the value, and null stays a bare
  // word.
  out += fmt::format(",\"wav\":{}", s.wavPath.empty() ? std::string("null") : JsonString(s.wavPath));
  const auto jitter = st.Jitter().Ms();
  out += fmt::format(",\"jitter_ms\":{}", jitter ? platform::Fixed(*jitter, 3) : std::string("null"));
  out += fmt::format(",\"loss_percent\":{},\"longest_gap_packets\":{},\"longest_gap_ms\":{},\"late\":{}",
                     platform::Fixed(seq.LossPercent(), 3), st.LongestGap(), platform::Fixed(st.LongestGapMs(), 1),
                     st.Late());
  // Both branches write the same two keys, so a reader finds them whether or not a packet came.
  if (s.lastPacketSeconds) {
    out += fmt::format(",\"last_packet_seconds\":{},\"silent_end_seconds\":{}", platform::Fixed(*s.lastPacketSeconds, 3),
                       platform::Fixed(SilentEnd(s), 3));
  } else {
    out += ",\"last_packet_seconds\":null,\"silent_end_seconds\":null";
  }
  if (s.discovered) {
    // Doubled braces are fmt's way to print a single one. The address is quoted directly because
    // it is formatted from numbers and holds nothing to escape.
    out += fmt::format(",\"discovered\":{{\"instance\":{},\"host\":{},\"address\":\"{}\"}}",
                       JsonString(s.discovered->instance), JsonString(s.discovered->host), SenderAddress(*s.discovered));
  } else {
    out += ",\"discovered\":null";
  }
  return out + "}\n";
}

}  // namespace receiver

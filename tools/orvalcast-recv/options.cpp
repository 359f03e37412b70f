/*
 * Turns the argument list into Options in one pass from left to right, ending at the first error
 * or at a help or version request. An option with a value may be written --name=value or --name
 * value; both forms end up in the same variables before the option is handled. Rules that tie
 * --register and --discover to other options are checked after the pass, so the order on the
 * command line does not matter to them.
 */
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace receiver {
namespace {

using platform::Error;

template <class T>
bool ParseUnsigned(std::string_view text, T max, T* out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "80x" fails. For an unsigned type it takes no sign, and 65536 for a port fails on max before
  // the cast could wrap it to 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

bool ParseSeconds(std::string_view text, double* out) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would reject a good
  // number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also reads "inf" and "nan", hence the isfinite test. Zero is refused because in Options
  // it means no limit.
  if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0) return false;
  *out = v;
  return true;
}

}  // namespace

platform::Result<Options> ParseOptions(const std::vector<std::string_view>& args) {
  Options o;
  bool haveTransport = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Returning here skips the later arguments and the checks after the loop, but an error in an
      // earlier argument has already won.
      o.help = true;
      return o;
    }
    if (arg == "--version") {
      o.version = true;
      return o;
    }
    if (arg.substr(0, 2) != "--" || arg.size() == 2) return Error(fmt::format("unexpected argument \"{}\"", arg));
    std::string_view name = arg;
    std::string_view value;
    bool inlineValue = false;
    // Only the first "=" splits, so --wav=a=b.wav names the file a=b.wav. With --wav= the value is
    // empty but still counts as given, so the next argument is not taken for it.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    static constexpr std::pair<std::string_view, bool Options::*> flags[] = {
        {"--json", &Options::json},
        {"--discover", &Options::discover},
        {"--play", &Options::play},
        {"--quiet", &Options::quiet},
    };
    bool isFlag = false;
    for (const auto& [flag, field] : flags) {
      if (name != flag) continue;
      if (inlineValue) return Error(fmt::format("{} takes no value", flag));
      o.*field = true;
      isFlag = true;
    }
    if (isFlag) continue;
    static constexpr std::string_view withValue[] = {"--udp",  "--tcp", "--bind",     "--duration",
                                                     "--idle", "--packets", "--wav", "--register"};
    bool known = false;
    for (auto w : withValue) known = known || name == w;
    // Checked before a value is fetched, so a mistyped option at the end is reported as unknown,
    // not as lacking a value.
    if (!known) return Error(fmt::format("unknown option {}", name));
    if (!inlineValue) {
      if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value", name));
      // The next argument is taken whatever it looks like, even with leading dashes, and the
      // increment keeps the loop from parsing it again.
      value = args[++i];
    }
    auto bad = [&](std::string_view what) { return Error(fmt::format("{}: invalid {} \"{}\"", name, what, value)); };

    if (name == "--udp" || name == "--tcp") {
      const Transport t = name == "--udp" ? Transport::Udp : Transport::Tcp;
      // Udp is also the default, so haveTransport is what lets a lone --tcp pass. The same option
      // given twice is accepted, and the last port wins.
      if (haveTransport && t != o.transport) return Error("--udp and --tcp exclude each other");
      if (!ParseUnsigned<uint16_t>(value, 65535, &o.port)) return bad("port");
      o.transport = t;
      haveTransport = true;
    } else if (name == "--bind") {
      if (value.empty()) return bad("address");
      o.bind = std::string(value);
    } else if (name == "--duration") {
      if (!ParseSeconds(value, &o.durationSec)) return bad("number of seconds");
    } else if (name == "--idle") {
      if (!ParseSeconds(value, &o.idleSec)) return bad("number of seconds");
    } else if (name == "--packets") {
      if (!ParseUnsigned<uint64_t>(value, UINT64_MAX, &o.packets) || o.packets == 0) return bad("packet count");
    } else if (name == "--wav") {
      if (value.empty()) return bad("file name");
      o.wavPath = std::string(value);
    } else if (name == "--register") {
      // Only the colon is looked for here; host and port are stored unparsed.
      if (value.find(':') == std::string_view::npos) return bad("address (want HOST:PORT)");
      o.registerTo = std::string(value);
    }
  }
  // The default transport satisfies this, so --register works without an explicit --udp.
  if (!o.registerTo.empty() && o.transport != Transport::Udp) return Error("--register needs --udp");
  if (o.discover && o.transport != Transport::Udp) return Error("--discover needs --udp");
  if (o.discover && !o.registerTo.empty()) return Error("--discover and --register exclude each other");
  return o;
}

// The literals are joined at compile time, so ORVALCAST_VERSION must expand to a string literal.
std::string VersionText() { return "orvalcast-recv " ORVALCAST_VERSION; }

std::string Usage(std::string_view prog) {
  // This is a format string: a literal brace added to the text must be doubled.
  return fmt::format(
      "Usage: {} [--udp PORT | --tcp PORT] [options]\n"
      "Receives the audio packets of orvalcast-sender, checks them and reports what arrived.\n"
      "\n"
      "  --udp PORT           receive UDP datagrams on PORT (the default, with PORT 0: any free port)\n"
      "  --tcp PORT           accept one TCP connection on PORT and read its length-prefixed packets\n"
      "  --bind ADDR          local address to listen on (default 0.0.0.0)\n"
      "  --register HOST:PORT send the 7-byte register datagram to a sender's control port\n"
      "                       (UDP only; repeated every second until the first packet arrives)\n"
      "  --discover           find the sender as a phone does (an mDNS query for\n"
      "                       _orvalcast._udp.local, every second), then register with it\n"
      "                       (UDP only; with --bind ADDR the query goes out on ADDR's interface)\n"
      "  --duration SECS      stop after SECS seconds\n"
      "  --idle SECS          stop when no packet has come for SECS seconds, once packets came\n"
      "  --packets N          stop after N packets\n"
      "  --wav FILE           write the received sound to FILE (16-bit 48 kHz stereo WAV;\n"
      "                       a lost packet is written as silence, so the file keeps real time)\n"
      "  --play               play the received sound through pacat\n"
      "  --quiet              no status line (packets, lost, reordered, jitter, level) every second\n"
      "  --json               print the summary as one JSON object\n"
      "  -h, --help           show this help\n"
      "\n"
      "It also stops on SIGINT or SIGTERM and, with --tcp, when the sender closes the connection.\n"
      "The summary goes to standard output, progress lines to standard error.\n"
      "\n"
      "The sender always dials. Over WiFi it sends to the port a phone registered (--discover\n"
      "or --register); over TCP it connects to the phone's listening port, so --tcp PORT is the\n"
      "phone's side: reach it with orvalcast-sender -tcp-addr 127.0.0.1:PORT.\n",
      prog);
}

}  // namespace receiver

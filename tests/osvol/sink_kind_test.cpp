/*
 * Checks how two pactl answers become one decision: whether a sink applies its volume before its
 * monitor, in which case the phone needs no extra factor. ParseServerInfo reads the server and its
 * default sink, FindSink collects the facts of one sink, and DecideSinkKind weighs both, by
 * HW_VOLUME_CTRL in the Flags on PulseAudio and by the monitor.channel-volumes property on
 * PipeWire. Decide chains these steps over the fixed texts below. QuerySinkKind is then run with a
 * fake pactl that replays the same texts from files.
 */
#include "osvol/sink_kind.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/fake_tool.h"

namespace {

using osvol::SoundServer;
using platform::ErrorKind;

// Real answers of `pactl info` and `pactl list sinks`, captured from PulseAudio 16.1
// (one null sink) and PipeWire 0.3.65 with pipewire-pulse (a module-null-sink
// "post_sink" and a support.null-audio-sink node "pre_sink"). The sample format
// lines, which nothing here reads, are left out.
const std::string kPulseInfo =
    "Server String: /tmp/sinkkind-pa/pulse/native\n"
    "Library Protocol Version: 35\n"
    "Server Protocol Version: 35\n"
    "Is Local: yes\n"
    "Client Index: 1\n"
    "Tile Size: 65472\n"
    "User Name: root\n"
    "Host Name: vm\n"
    "Server Name: pulseaudio\n"
    "Server Version: 16.1\n"
    "Default Channel Map: front-left,front-right\n"
    "Default Sink: orval_sink\n"
    "Default Source: orval_sink.monitor\n"
    "Cookie: e795:2c84\n";

// The Flags have no HW_VOLUME_CTRL, so this sink comes out as post-volume. Its name is the default
// sink of kPulseInfo, which the rows with an empty sink name rely on.
const std::string kPulseNullSink =
    "Sink #0\n"
    "\tState: IDLE\n"
    "\tName: orval_sink\n"
    "\tDescription: OrvalTestSink\n"
    "\tDriver: module-null-sink.c\n"
    "\tChannel Map: front-left,front-right\n"
    "\tOwner Module: 1\n"
    "\tMute: no\n"
    "\tVolume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        balance 0.00\n"
    "\tBase Volume: 65536 / 100% / 0.00 dB\n"
    "\tMonitor Source: orval_sink.monitor\n"
    "\tLatency: 1863455 usec, configured 2000000 usec\n"
    "\tFlags: DECIBEL_VOLUME LATENCY SET_FORMATS \n"
    "\tProperties:\n"
    "\t\tdevice.description = \"OrvalTestSink\"\n"
    "\t\tdevice.class = \"abstract\"\n"
    "\t\tdevice.icon_name = \"audio-card\"\n"
    "\tFormats:\n"
    "\t\tpcm\n";

// The Server Name holds both "PulseAudio" and "PipeWire", so finding the first word in it does not
// settle which server this is. The default, pre_sink, is the second sink of kPipeWireNullSinks, so
// resolving it has to pass over another sink first.
const std::string kPipeWireInfo =
    "Server String: /tmp/sinkkind-pw/pulse/native\n"
    "Library Protocol Version: 35\n"
    "Server Protocol Version: 35\n"
    "Is Local: yes\n"
    "Client Index: 58\n"
    "Tile Size: 65472\n"
    "User Name: root\n"
    "Host Name: vm\n"
    "Server Name: PulseAudio (on PipeWire 0.3.65)\n"
    "Server Version: 15.0.0\n"
    "Default Channel Map: front-left,front-right\n"
    "Default Sink: pre_sink\n"
    "Default Source: post_sink.monitor\n"
    "Cookie: cec6:a854\n";

// Two sinks with the same driver and the same Flags but opposite outcomes: post_sink has
// monitor.channel-volumes = "true", pre_sink has no such property. The text ends with a blank
// line, so another sink can be appended directly, while kPulseNullSink needs a line feed put in
// between.
const std::string kPipeWireNullSinks =
    "Sink #44\n"
    "\tState: SUSPENDED\n"
    "\tName: post_sink\n"
    "\tDescription: post_sink Audio/Sink sink\n"
    "\tDriver: PipeWire\n"
    "\tChannel Map: front-left,front-right\n"
    "\tOwner Module: 536870913\n"
    "\tMute: no\n"
    "\tVolume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        balance 0.00\n"
    "\tBase Volume: 65536 / 100% / 0.00 dB\n"
    "\tMonitor Source: post_sink.monitor\n"
    "\tLatency: 0 usec, configured 0 usec\n"
    "\tFlags: DECIBEL_VOLUME LATENCY \n"
    "\tProperties:\n"
    "\t\tnode.name = \"post_sink\"\n"
    "\t\taudio.channels = \"2\"\n"
    "\t\taudio.position = \"FL,FR\"\n"
    "\t\tmedia.class = \"Audio/Sink\"\n"
    "\t\tdevice.description = \"post_sink Audio/Sink sink\"\n"
    "\t\tfactory.name = \"support.null-audio-sink\"\n"
    "\t\tmonitor.channel-volumes = \"true\"\n"
    "\t\tpulse.module.id = \"536870913\"\n"
    "\t\tfactory.id = \"18\"\n"
    "\t\tclock.quantum-limit = \"8192\"\n"
    "\t\tclient.id = \"42\"\n"
    "\t\tnode.driver = \"true\"\n"
    "\t\tfactory.mode = \"merge\"\n"
    "\t\taudio.adapt.follower = \"\"\n"
    "\t\tlibrary.name = \"audioconvert/libspa-audioconvert\"\n"
    "\t\tobject.id = \"43\"\n"
    "\t\tobject.serial = \"44\"\n"
    "\tFormats:\n"
    "\t\tpcm\n"
    "\n"
    "Sink #50\n"
    "\tState: SUSPENDED\n"
    "\tName: pre_sink\n"
    "\tDescription: PreSink\n"
    "\tDriver: PipeWire\n"
    "\tChannel Map: front-left,front-right\n"
    "\tOwner Module: 4294967295\n"
    "\tMute: no\n"
    "\tVolume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        balance 0.00\n"
    "\tBase Volume: 65536 / 100% / 0.00 dB\n"
    "\tMonitor Source: pre_sink.monitor\n"
    "\tLatency: 0 usec, configured 0 usec\n"
    "\tFlags: DECIBEL_VOLUME LATENCY \n"
    "\tProperties:\n"
    "\t\tfactory.name = \"support.null-audio-sink\"\n"
    "\t\tnode.name = \"pre_sink\"\n"
    "\t\tdevice.description = \"PreSink\"\n"
    "\t\tmedia.class = \"Audio/Sink\"\n"
    "\t\tobject.linger = \"true\"\n"
    "\t\taudio.position = \"[FL FR]\"\n"
    "\t\taudio.rate = \"48000\"\n"
    "\t\tfactory.id = \"18\"\n"
    "\t\tclock.quantum-limit = \"8192\"\n"
    "\t\tnode.driver = \"true\"\n"
    "\t\tfactory.mode = \"merge\"\n"
    "\t\taudio.adapt.follower = \"\"\n"
    "\t\tlibrary.name = \"audioconvert/libspa-audioconvert\"\n"
    "\t\tobject.id = \"37\"\n"
    "\t\tobject.serial = \"50\"\n"
    "\tFormats:\n"
    "\t\tpcm\n"
    "\n";

// The same servers with pactl speaking French and German (LANGUAGE=fr, de): the
// labels are translated, French puts a no-break space before each colon, and
// the values, flags and properties stay as they are.
const std::string kPulseInfoFrench =
    "Cha\u00eene du serveur\u202f: /tmp/sinkkind-pa/pulse/native\n"
    "Version du protocole de biblioth\u00e8que\u202f: 35\n"
    "Version du protocole du serveur\u202f: 35\n"
    "Local\u202f: oui\n"
    "Index client\u202f: 4\n"
    "Tile Size\u202f: 65472\n"
    "Nom d\u2019utilisateur\u00a0: root\n"
    "Nom d\u2019h\u00f4te\u00a0: vm\n"
    "Nom du serveur\u00a0: pulseaudio\n"
    "Version du serveur\u00a0: 16.1\n"
    "Sp\u00e9cification d\u2019\u00e9chantillon par d\u00e9faut\u00a0: s16le 2ch 44100Hz\n"
    "Plan de canaux par d\u00e9faut\u00a0: front-left,front-right\n"
    "Destination par d\u00e9faut\u00a0: orval_sink\n"
    "Source par d\u00e9faut\u00a0: orval_sink.monitor\n"
    "Cookie\u00a0: e795:2c84\n";

// The sink's name stands under "Nom" with a no-break space before the colon, and no line here has
// the label "Name:". That is why a search for orval_sink ends in NotFound although the name is in
// the text.
const std::string kPulseNullSinkFrench =
    "Destination #0\n"
    "\t\u00c9tat\u00a0: IDLE\n"
    "\tNom\u00a0: orval_sink\n"
    "\tDescription\u00a0: OrvalTestSink\n"
    "\tPilote\u00a0: module-null-sink.c\n"
    "\tSp\u00e9cification de l\u2019\u00e9chantillon\u00a0: s16le 2ch 48000Hz\n"
    "\tPlan des canaux\u00a0: front-left,front-right\n"
    "\tModule du propri\u00e9taire\u00a0: 1\n"
    "\tSourdine\u00a0: non\n"
    "\tVolume\u00a0: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        balance 0.00\n"
    "\tVolume de base\u00a0: 65536 / 100% / 0.00 dB\n"
    "\tSource du moniteur\u00a0: orval_sink.monitor\n"
    "\tLatence\u00a0: 529594 usec, configur\u00e9 2000000 usec\n"
    "\tMarqueurs\u00a0: DECIBEL_VOLUME LATENCY SET_FORMATS \n"
    "\tPropri\u00e9t\u00e9s\u00a0:\n"
    "\t\tdevice.description = \"OrvalTestSink\"\n"
    "\t\tdevice.class = \"abstract\"\n"
    "\t\tdevice.icon_name = \"audio-card\"\n"
    "\tFormats\u00a0:\n"
    "\t\tpcm\n";

// The server stands under "Name des Servers" and the default sink under "Standard-Ziel", so
// neither is picked up. The answer still counts as readable, and gives PulseAudio with an empty
// default sink.
const std::string kPipeWireInfoGerman =
    "Server-Zeichenkette: /tmp/orvt-pipewire-2oerj23o/pulse/native\n"
    "Bibliotheks-Protokollversion: 35\n"
    "Server-Protokollversion: 35\n"
    "ist lokal: ja\n"
    "Client-Index: 54\n"
    "Tile-Gr\u00f6\u00dfe: 65472\n"
    "Name des Benutzers: root\n"
    "Rechnername: vm\n"
    "Name des Servers: PulseAudio (on PipeWire 0.3.65)\n"
    "Version des Servers: 15.0.0\n"
    "Standard-Abtastwert-Angabe: float32le 2ch 48000Hz\n"
    "Standard-Kanal-Zuordnung: front-left,front-right\n"
    "Standard-Ziel: pre_sink\n"
    "Standard-Quelle: post_sink.monitor\n"
    "Cookie: 6cdb:2a28\n";

// "Name:" and "Flags:" read the same as in English, so FindSink does find pre_sink here, even
// though its block opens with "Ziel" and its properties stand under "Eigenschaften:".
const std::string kPipeWireNullSinksGerman =
    "Ziel #38\n"
    "\tStatus: SUSPENDED\n"
    "\tName: post_sink\n"
    "\tBeschreibung: post_sink Audio/Sink sink\n"
    "\tTreiber: PipeWire\n"
    "\tAbtastwert-Angabe: float32le 2ch 48000Hz\n"
    "\tKanalzuordnung: front-left,front-right\n"
    "\tBesitzer-Modul: 536870913\n"
    "\tStumm: nein\n"
    "\tLautst\u00e4rke: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        Verteilung 0.00\n"
    "\tBasis-Lautst\u00e4rke: 65536 / 100% / 0.00 dB\n"
    "\tQuellen-Monitor: post_sink.monitor\n"
    "\tLatenz: 0 usec, eingestellt 0 usec\n"
    "\tFlags: DECIBEL_VOLUME LATENCY \n"
    "\tEigenschaften:\n"
    "\t\tnode.name = \"post_sink\"\n"
    "\t\taudio.channels = \"2\"\n"
    "\t\taudio.position = \"FL,FR\"\n"
    "\t\tmedia.class = \"Audio/Sink\"\n"
    "\t\tdevice.description = \"post_sink Audio/Sink sink\"\n"
    "\t\tfactory.name = \"support.null-audio-sink\"\n"
    "\t\tmonitor.channel-volumes = \"true\"\n"
    "\t\tpulse.module.id = \"536870913\"\n"
    "\t\tfactory.id = \"18\"\n"
    "\t\tclock.quantum-limit = \"8192\"\n"
    "\t\tclient.id = \"36\"\n"
    "\t\tnode.driver = \"true\"\n"
    "\t\tfactory.mode = \"merge\"\n"
    "\t\taudio.adapt.follower = \"\"\n"
    "\t\tlibrary.name = \"audioconvert/libspa-audioconvert\"\n"
    "\t\tobject.id = \"37\"\n"
    "\t\tobject.serial = \"38\"\n"
    "\tFormate:\n"
    "\t\tpcm\n"
    "\n"
    "Ziel #46\n"
    "\tStatus: SUSPENDED\n"
    "\tName: pre_sink\n"
    "\tBeschreibung: PreSink\n"
    "\tTreiber: PipeWire\n"
    "\tAbtastwert-Angabe: float32le 2ch 48000Hz\n"
    "\tKanalzuordnung: front-left,front-right\n"
    "\tBesitzer-Modul: 4294967295\n"
    "\tStumm: nein\n"
    "\tLautst\u00e4rke: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n"
    "\t        Verteilung 0.00\n"
    "\tBasis-Lautst\u00e4rke: 65536 / 100% / 0.00 dB\n"
    "\tQuellen-Monitor: pre_sink.monitor\n"
    "\tLatenz: 0 usec, eingestellt 0 usec\n"
    "\tFlags: DECIBEL_VOLUME LATENCY \n"
    "\tEigenschaften:\n"
    "\t\tfactory.name = \"support.null-audio-sink\"\n"
    "\t\tnode.name = \"pre_sink\"\n"
    "\t\tdevice.description = \"PreSink\"\n"
    "\t\tmedia.class = \"Audio/Sink\"\n"
    "\t\tobject.linger = \"true\"\n"
    "\t\taudio.position = \"[FL FR]\"\n"
    "\t\taudio.rate = \"48000\"\n"
    "\t\tfactory.id = \"18\"\n"
    "\t\tclock.quantum-limit = \"8192\"\n"
    "\t\tnode.driver = \"true\"\n"
    "\t\tfactory.mode = \"merge\"\n"
    "\t\taudio.adapt.follower = \"\"\n"
    "\t\tlibrary.name = \"audioconvert/libspa-audioconvert\"\n"
    "\t\tobject.id = \"43\"\n"
    "\t\tobject.serial = \"46\"\n"
    "\tFormate:\n"
    "\t\tpcm\n";


// Adapted, not captured: the two answers below are the real ones above reshaped
// into what a sound card gives (no card here). A PulseAudio ALSA sink lists
// HW_VOLUME_CTRL in its Flags and has Ports; a PipeWire ALSA sink has api.alsa.*
// properties and no monitor.channel-volumes.
const std::string kPulseAlsaSink =
    "Sink #1\n"
    "\tState: SUSPENDED\n"
    "\tName: alsa_output.pci-0000_00_1f.3.analog-stereo\n"
    "\tDescription: Built-in Audio Analog Stereo\n"
    "\tDriver: module-alsa-card.c\n"
    "\tChannel Map: front-left,front-right\n"
    "\tOwner Module: 7\n"
    "\tMute: no\n"
    "\tVolume: front-left: 39321 /  60% / -13.31 dB,   front-right: 39321 /  60% / -13.31 dB\n"
    "\t        balance 0.00\n"
    "\tBase Volume: 65536 / 100% / 0.00 dB\n"
    "\tMonitor Source: alsa_output.pci-0000_00_1f.3.analog-stereo.monitor\n"
    "\tLatency: 0 usec, configured 0 usec\n"
    "\tFlags: HARDWARE HW_MUTE_CTRL HW_VOLUME_CTRL DECIBEL_VOLUME LATENCY \n"
    "\tProperties:\n"
    "\t\talsa.card_name = \"HDA Intel PCH\"\n"
    "\t\tdevice.api = \"alsa\"\n"
    "\t\tdevice.string = \"front:0\"\n"
    "\t\tdevice.description = \"Built-in Audio Analog Stereo\"\n"
    "\tPorts:\n"
    "\t\tanalog-output-speaker: Speakers (type: Speaker, priority: 10000, availability unknown)\n"
    "\t\tanalog-output-headphones: Headphones (type: Headphones, priority: 9900, not available)\n"
    "\tActive Port: analog-output-speaker\n"
    "\tFormats:\n"
    "\t\tpcm\n";

// HW_VOLUME_CTRL is in the Flags and monitor.channel-volumes is not among the properties, so a
// decision that used the PulseAudio rule would give another reason. Rows change single lines of
// this text through Replaced, which needs the Flags, Properties and pcm lines to keep their exact
// spelling.
const std::string kPipeWireAlsaSink =
    "Sink #57\n"
    "\tState: SUSPENDED\n"
    "\tName: alsa_output.pci-0000_00_1f.3.analog-stereo\n"
    "\tDescription: Built-in Audio Analog Stereo\n"
    "\tDriver: PipeWire\n"
    "\tChannel Map: front-left,front-right\n"
    "\tOwner Module: 4294967295\n"
    "\tMute: no\n"
    "\tVolume: front-left: 39321 /  60% / -13.31 dB,   front-right: 39321 /  60% / -13.31 dB\n"
    "\t        balance 0.00\n"
    "\tBase Volume: 65536 / 100% / 0.00 dB\n"
    "\tMonitor Source: alsa_output.pci-0000_00_1f.3.analog-stereo.monitor\n"
    "\tLatency: 0 usec, configured 0 usec\n"
    "\tFlags: HARDWARE HW_MUTE_CTRL HW_VOLUME_CTRL DECIBEL_VOLUME LATENCY \n"
    "\tProperties:\n"
    "\t\talsa.card_name = \"HDA Intel PCH\"\n"
    "\t\tapi.alsa.path = \"front:0\"\n"
    "\t\tdevice.api = \"alsa\"\n"
    "\t\tnode.name = \"alsa_output.pci-0000_00_1f.3.analog-stereo\"\n"
    "\t\tmedia.class = \"Audio/Sink\"\n"
    "\tPorts:\n"
    "\t\tanalog-output-speaker: Speakers (type: Speaker, priority: 10000, availability group: Legacy 1, "
    "availability unknown)\n"
    "\tActive Port: analog-output-speaker\n"
    "\tFormats:\n"
    "\t\tpcm\n";

// s with the first `from` replaced by `to`.
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  // Only the first match is changed. The texts this is used on hold each searched line once, so
  // the edit lands in the intended sink.
  size_t at = s.find(from);
  // A pattern that is not found is a test failure, since the row would otherwise run on unchanged
  // text and could pass without trying its variation. It has to be EXPECT: a failing ASSERT
  // returns without a value, which does not compile in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT lets the function go on, and std::string::replace throws std::out_of_range when its
  // position is npos.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// s with every line feed turned into a carriage return and a line feed.
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The carriage return goes in before the line feed is copied, so "a\n" becomes "a\r\n". The
    // input needs bare line feeds; one that already has CRLF would get a second carriage return.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// s with every (from, to) pair replaced, everywhere.
std::string Translated(std::string s, std::initializer_list<std::pair<std::string, std::string>> words) {
  // The pairs are applied one after the other, each to the text the earlier ones left, so a later
  // pattern can also match what an earlier pair put in.
  for (const auto& [from, to] : words) {
    // The search goes on behind the inserted text. Starting again at the same place would never
    // end for a replacement that contains its own pattern.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Adapted, not captured: the PulseAudio ALSA sink above as pactl prints it in
// French, with the labels of its translation.
std::string French(const std::string& s) {
  // The label patterns take in the leading tab and the colon, which keeps them off values and
  // longer labels: "\tVolume:" does not match inside "\tBase Volume:", where a blank and not a tab
  // stands before the word. Labels without a pair, such as "Channel Map:", stay English.
  return Translated(s, {{"Sink #", "Destination #"},
                        {"\tState:", "\t\u00c9tat\u00a0:"},
                        {"\tName:", "\tNom\u00a0:"},
                        {"\tDescription:", "\tDescription\u00a0:"},
                        {"\tDriver:", "\tPilote\u00a0:"},
                        {"\tMute:", "\tSourdine\u00a0:"},
                        {"\tVolume:", "\tVolume\u00a0:"},
                        {"\tBase Volume:", "\tVolume de base\u00a0:"},
                        {"\tMonitor Source:", "\tSource du moniteur\u00a0:"},
                        {"\tFlags:", "\tMarqueurs\u00a0:"},
                        {"\tProperties:", "\tPropri\u00e9t\u00e9s\u00a0:"},
                        {"\tPorts:", "\tPorts\u00a0:"},
                        {"\tActive Port:", "\tPort actif\u00a0:"},
                        {"\tFormats:", "\tFormats\u00a0:"}});
}

// The Flags line of both ALSA answers, byte for byte, with the blank before the line feed. If one
// of those texts changes, this has to change with it, or Replaced reports that it found nothing.
const std::string kHardwareFlags = "\tFlags: HARDWARE HW_MUTE_CTRL HW_VOLUME_CTRL DECIBEL_VOLUME LATENCY \n";
// Used in both directions: as the line to replace in kPipeWireNullSinks, where only post_sink has
// it, and as a line to insert below "Properties:" in the PipeWire ALSA sink. The tabs and the line
// feed belong to it, so the result keeps pactl's layout.
const std::string kChannelVolumes = "\t\tmonitor.channel-volumes = \"true\"\n";

// Runs the three steps on texts alone. Errors come back as the steps give them, without the
// command in front that QuerySinkKind adds: `no sink named "speakers"` here is `pactl list sinks:
// no sink named "speakers"` there.
platform::Result<osvol::SinkKind> Decide(const std::string& info, const std::string& sinks, const std::string& sink) {
  auto server = osvol::ParseServerInfo(info);
  if (!server.ok()) return server.error();
  // An empty sink name stands for the server's default, so the server's answer has to be read
  // first, and it must name a default sink whenever a row leaves the name empty.
  auto facts = osvol::FindSink(sinks, sink.empty() ? server->defaultSink : sink);
  if (!facts.ok()) return facts.error();
  // The facts alone do not decide: the same Flags count on PulseAudio and are passed over on
  // PipeWire, so the server goes in as well.
  return osvol::DecideSinkKind(*server, *facts);
}

// On PulseAudio a sink is post-volume when HW_VOLUME_CTRL is absent. On PipeWire it is post-volume
// when monitor.channel-volumes is "true" or "1"; a missing property or "false" gives the opposite.
TEST(SinkKind, RealAnswers) {
  struct Case {
    const char* name;
    std::string info;
    std::string sinks;
    std::string sink;  // empty: the default sink of the info answer
    bool postVolume;
    // Names the server and the fact that decided. The wording is fixed for each outcome and does
    // not quote the answer: a property set to "1" is still reported as "true".
    std::string why;
    // The name the decision carries. For an empty sink it is the default that was looked up, so a
    // log line built from the result can name the real sink.
    std::string resolved;
  };
  // Both ALSA answers use this name, so one constant serves the rows of either server.
  const std::string alsa = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  // Several rows differ from a neighbour in one line, which ties the outcome to that line. Taking
  // HW_VOLUME_CTRL out of the PulseAudio ALSA sink turns false into true; the same edit on the
  // PipeWire one leaves it false. The format row puts the property's text below "Formats:", where
  // it must not count.
  const Case cases[] = {
      {"PulseAudio null sink, as the default", kPulseInfo, kPulseNullSink, "", true,
       "PulseAudio sink without HW_VOLUME_CTRL", "orval_sink"},
      {"PulseAudio null sink, by name", kPulseInfo, kPulseNullSink, "orval_sink", true,
       "PulseAudio sink without HW_VOLUME_CTRL", "orval_sink"},
      {"PulseAudio ALSA sink with hardware volume, after a null sink", kPulseInfo, kPulseNullSink + "\n" + kPulseAlsaSink,
       alsa, false, "PulseAudio sink with HW_VOLUME_CTRL", alsa},
      {"PulseAudio ALSA sink whose volume is software (HDMI)", kPulseInfo,
       Replaced(kPulseAlsaSink, kHardwareFlags, "\tFlags: HARDWARE DECIBEL_VOLUME LATENCY SET_FORMATS \n"), alsa, true,
       "PulseAudio sink without HW_VOLUME_CTRL", alsa},
      {"PipeWire module-null-sink", kPipeWireInfo, kPipeWireNullSinks, "post_sink", true,
       "PipeWire sink with monitor.channel-volumes = \"true\"", "post_sink"},
      // pre_sink follows post_sink in the answer: post_sink's property must not leak into it.
      {"PipeWire null-audio-sink, as the default", kPipeWireInfo, kPipeWireNullSinks, "", false,
       "PipeWire sink without monitor.channel-volumes = \"true\"", "pre_sink"},
      // The Flags that decide on PulseAudio mean nothing here, either way.
      {"PipeWire ALSA sink with hardware volume", kPipeWireInfo, kPipeWireNullSinks + kPipeWireAlsaSink, alsa, false,
       "PipeWire sink without monitor.channel-volumes = \"true\"", alsa},
      {"PipeWire ALSA sink with software volume", kPipeWireInfo,
       Replaced(kPipeWireAlsaSink, kHardwareFlags, "\tFlags: HARDWARE DECIBEL_VOLUME LATENCY \n"), alsa, false,
       "PipeWire sink without monitor.channel-volumes = \"true\"", alsa},
      {"PipeWire ALSA sink set to carry its volume", kPipeWireInfo,
       Replaced(kPipeWireAlsaSink, "\tProperties:\n", "\tProperties:\n" + kChannelVolumes), alsa, true,
       "PipeWire sink with monitor.channel-volumes = \"true\"", alsa},
      {"PipeWire reads 1 as true", kPipeWireInfo,
       Replaced(kPipeWireNullSinks, kChannelVolumes, "\t\tmonitor.channel-volumes = \"1\"\n"), "post_sink", true,
       "PipeWire sink with monitor.channel-volumes = \"true\"", "post_sink"},
      {"PipeWire property set to false", kPipeWireInfo,
       Replaced(kPipeWireNullSinks, kChannelVolumes, "\t\tmonitor.channel-volumes = \"false\"\n"), "post_sink", false,
       "PipeWire sink without monitor.channel-volumes = \"true\"", "post_sink"},
      {"a format is no property", kPipeWireInfo,
       Replaced(kPipeWireAlsaSink, "\t\tpcm\n", "\t\tpcm, monitor.channel-volumes = \"true\"\n"), alsa, false,
       "PipeWire sink without monitor.channel-volumes = \"true\"", alsa},
      {"answers with CRLF line ends", Crlf(kPulseInfo), Crlf(kPulseNullSink + "\n" + kPulseAlsaSink), alsa, false,
       "PulseAudio sink with HW_VOLUME_CTRL", alsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = Decide(c.info, c.sinks, c.sink);
    // Without a decision there is nothing to dereference below, so this ends the test, while the
    // EXPECTs after it let the remaining rows run.
    ASSERT_TRUE(kind.ok()) << kind.error().Message();
    EXPECT_EQ(kind->postVolume, c.postVolume);
    EXPECT_EQ(kind->why, c.why);
    EXPECT_EQ(kind->sink, c.resolved);
  }
}

// The server is PipeWire only when the value of "Server Name" says so; a mention under another
// label changes nothing. A readable answer without that label falls back to PulseAudio, and text
// without a single label is an error.
TEST(SinkKind, ServerInfo) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    // The {} in the two failing rows is only a filler: the loop moves on before the server is
    // compared.
    SoundServer server;
    // Empty when no "Default Sink" label was read. That is no error at this step; QuerySinkKind
    // reports it once it is asked for the default sink.
    std::string defaultSink;
  };
  const Case cases[] = {
      {"PulseAudio", kPulseInfo, true, SoundServer::PulseAudio, "orval_sink"},
      {"PipeWire", kPipeWireInfo, true, SoundServer::PipeWire, "pre_sink"},
      {"another server follows PulseAudio's rules", "Server Name: pulseaudio-compatible\nDefault Sink: s\n", true,
       SoundServer::PulseAudio, "s"},
      {"no default sink", "Server Name: pulseaudio\n", true, SoundServer::PulseAudio, ""},
      {"PipeWire named only in the version", "Server Name: pulseaudio\nServer Version: PipeWire 1.0\n", true,
       SoundServer::PulseAudio, ""},
      {"PipeWire named only in another label", "Server Name: pulseaudio\nX: PulseAudio (on PipeWire 1.0)\n", true,
       SoundServer::PulseAudio, ""},
      // pactl runs in the C locale: translated labels are not read.
      {"German PipeWire", kPipeWireInfoGerman, true, SoundServer::PulseAudio, ""},
      {"French PulseAudio", kPulseInfoFrench, true, SoundServer::PulseAudio, ""},
      {"a label that only ends like ours", "Xdefault Sink: s\nServer Name: pulseaudio\n", true,
       SoundServer::PulseAudio, ""},
      {"no label at all", "pulseaudio\n", false, {}, ""},
      {"empty", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = osvol::ParseServerInfo(c.answer);
    ASSERT_EQ(info.ok(), c.ok);
    if (!c.ok) {
      // Invalid marks an answer that could not be read, as opposed to NotFound for a sink that is
      // missing from a readable one.
      EXPECT_TRUE(info.error().Is(ErrorKind::Invalid));
      continue;
    }
    EXPECT_EQ(info->server, c.server);
    EXPECT_EQ(info->defaultSink, c.defaultSink);
  }
}

// NotFound means that no sink bears exactly this name: "pre" does not select pre_sink, and a
// property value is not taken for a name. Invalid means that the sink was found but lacks the line
// its server's rule needs.
TEST(SinkKind, UnreadableSinks) {
  struct Case {
    const char* name;
    std::string info;
    std::string sinks;
    std::string sink;
    ErrorKind kind;
    std::string message;
  };
  // The row without Flags removes the whole line. Its absence cannot be read as "no
  // HW_VOLUME_CTRL", since that would turn an incomplete answer into a post-volume sink.
  const Case cases[] = {
      {"no such sink", kPulseInfo, kPulseNullSink, "speakers", ErrorKind::NotFound, "no sink named \"speakers\""},
      {"a prefix of a sink's name", kPipeWireInfo, kPipeWireNullSinks, "pre", ErrorKind::NotFound,
       "no sink named \"pre\""},
      {"a name found only as a property", kPipeWireInfo, kPipeWireNullSinks, "support.null-audio-sink",
       ErrorKind::NotFound, "no sink named \"support.null-audio-sink\""},
      {"no sinks at all", kPulseInfo, "", "orval_sink", ErrorKind::NotFound, "no sink named \"orval_sink\""},
      {"a PulseAudio sink without Flags", kPulseInfo,
       Replaced(kPulseNullSink, "\tFlags: DECIBEL_VOLUME LATENCY SET_FORMATS \n", ""), "orval_sink",
       ErrorKind::Invalid, "sink \"orval_sink\" has no Flags"},
      // pactl runs in the C locale: translated answers are not read.
      {"French PulseAudio", kPulseInfoFrench, kPulseNullSinkFrench, "orval_sink", ErrorKind::NotFound,
       "no sink named \"orval_sink\""},
      {"French PulseAudio ALSA sink", kPulseInfoFrench, kPulseNullSinkFrench + "\n" + French(kPulseAlsaSink),
       "alsa_output.pci-0000_00_1f.3.analog-stereo", ErrorKind::NotFound,
       "no sink named \"alsa_output.pci-0000_00_1f.3.analog-stereo\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The French rows pass the info step with the fallback server and fail in FindSink. They give
    // the sink by name because that info answer yields no default.
    auto kind = Decide(c.info, c.sinks, c.sink);
    ASSERT_FALSE(kind.ok());
    EXPECT_TRUE(kind.error().Is(c.kind));
    EXPECT_EQ(kind.error().Message(), c.message);
  }
}

// German shares the "Name:" and "Flags:" labels, but its server line is not read:
// a pre-volume PipeWire sink would pass for a PulseAudio software sink. pactl runs
// in the C locale for this.
TEST(SinkKind, TranslatedServerLineIsNotRead) {
  // Succeeds, but as PulseAudio and with an empty default sink, which is why the sink is named
  // outright in the next step.
  auto server = osvol::ParseServerInfo(kPipeWireInfoGerman);
  ASSERT_TRUE(server.ok());
  auto facts = osvol::FindSink(kPipeWireNullSinksGerman, "pre_sink");
  ASSERT_TRUE(facts.ok()) << facts.error().Message();
  auto kind = osvol::DecideSinkKind(*server, *facts);
  ASSERT_TRUE(kind.ok());
  // The decision rests on the Flags, which hold no HW_VOLUME_CTRL. The English answers for
  // pre_sink lead to "PipeWire sink without monitor.channel-volumes" and postVolume false.
  EXPECT_EQ(kind->why, "PulseAudio sink without HW_VOLUME_CTRL");
}

// Looks at what FindSink collects before a decision is made. A quoted value loses its outer quotes
// and its backslash escapes, an unquoted one such as hex:00ff stays as it is, and "" becomes an
// empty value that is still listed.
TEST(SinkKind, PropertyValuesAreUnquoted) {
  // Two layers of escapes meet here: the C++ literal \\\" is \" in pactl's text, and that in turn
  // is a plain quote in the parsed value.
  auto facts = osvol::FindSink(
      "Sink #3\n\tName: s\n\tFlags: \n\tProperties:\n"
      "\t\tdevice.description = \"A \\\"quoted\\\" \\\\ name\"\n"
      "\t\tdevice.icon = hex:00ff\n"
      "\t\tempty = \"\"\n",
      "s");
  ASSERT_TRUE(facts.ok());
  // A Flags line with nothing behind it is still a Flags line. hasFlags tells it from a missing
  // one, which a PulseAudio sink cannot be decided without.
  EXPECT_TRUE(facts->hasFlags);
  EXPECT_TRUE(facts->flags.empty());
  // Compared as a vector, so the properties must also come in the order in which the answer lists
  // them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"device.description", "A \"quoted\" \\ name"}, {"device.icon", "hex:00ff"}, {"empty", ""}};
  EXPECT_EQ(facts->properties, want);
}

TEST(SinkKind, Lines) {
  // The initializers are, in order, postVolume, why and sink.
  osvol::SinkKind pulse{true, "PulseAudio sink without HW_VOLUME_CTRL", "orval_sink"};
  EXPECT_EQ(osvol::PostVolumeLine(pulse),
            "OS volume: sink \"orval_sink\" applies its volume before its monitor (PulseAudio sink without "
            "HW_VOLUME_CTRL); the phone follows it without an extra factor");
  // Quotes inside the sink's name are escaped in the line, so the end of the name stays
  // recognizable. The reason goes in unchanged, with its own quotes.
  osvol::SinkKind odd{true, "PipeWire sink with monitor.channel-volumes = \"true\"", "a \"b\""};
  EXPECT_EQ(osvol::PostVolumeLine(odd),
            "OS volume: sink \"a \\\"b\\\"\" applies its volume before its monitor (PipeWire sink with "
            "monitor.channel-volumes = \"true\"); the phone follows it without an extra factor");

  // Wrap puts the command in front of the cause with a colon between, giving "pactl info: exit
  // status 1", the text expected in the brackets below.
  platform::Error err = platform::Error::Wrap("pactl info", platform::Error("exit status 1"));
  EXPECT_EQ(osvol::UnreadableSinkKindLine("speakers", err),
            "OS volume: cannot tell whether sink \"speakers\" applies its volume before its monitor (pactl info: "
            "exit status 1); following the slider as usual");
  // With no name to quote, the line speaks of the default sink and does not print an empty pair of
  // quotes.
  EXPECT_EQ(osvol::UnreadableSinkKindLine("", err),
            "OS volume: cannot tell whether the default sink applies its volume before its monitor (pactl info: "
            "exit status 1); following the slider as usual");
}

// QuerySinkKind against a fake pactl that answers from files and logs its arguments.
class QuerySinkKindTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each TEST_F and calls SetUp before its body, so a test may
  // remove or reconfigure the fake without touching the others.
  void SetUp() override {
    // The arguments are logged before anything else, so even a call that fails leaves its trace in
    // order. A file info.fail or sinks.fail makes that command exit with 1 and print nothing;
    // other arguments exit with 2. $DIR is the folder that tools.Path points into, where Answer
    // puts the texts.
    tools.Tool("pactl",
               "echo \"$@\" >> \"$DIR/calls\"\n"
               "case \"$1\" in\n"
               "  info) [ -f \"$DIR/info.fail\" ] && exit 1; /bin/cat \"$DIR/info\" ;;\n"
               "  list) [ \"$2\" = sinks ] || exit 2; [ -f \"$DIR/sinks.fail\" ] && exit 1; /bin/cat \"$DIR/sinks\" ;;\n"
               "  *) exit 2 ;;\n"
               "esac");
  }
  // Opening the stream truncates the file, so a later call replaces the earlier text. The
  // temporary is destroyed at the end of the statement, which flushes and closes the file before a
  // query can start the fake. An empty text still creates the file, which is enough for a marker
  // tested with -f.
  void Answer(const std::string& file, const std::string& text) { std::ofstream(tools.Path(file)) << text; }
  platform::Result<osvol::SinkKind> Query(const std::string& sink) {
    // This context is not canceled by the tests that use Query. The cancellation test calls
    // QuerySinkKind itself because it has to hold the context.
    auto ctx = platform::Context::Background();
    return osvol::QuerySinkKind(*ctx, sink);
  }
  FakeToolDir tools;
};

// One query costs two runs of pactl, info first, because the default sink's name and the rule to
// apply both come from it.
TEST_F(QuerySinkKindTest, AsksInfoThenSinks) {
  Answer("info", kPipeWireInfo);
  Answer("sinks", kPipeWireNullSinks);
  auto kind = Query("");
  ASSERT_TRUE(kind.ok()) << kind.error().Message();
  EXPECT_FALSE(kind->postVolume);
  EXPECT_EQ(kind->sink, "pre_sink");
  // Read before the second query, since the fake appends to this log and later calls would show up
  // in it too.
  EXPECT_EQ(tools.read("calls"), "info\nlist sinks\n");

  // The same two answers with a name given: post_sink takes the place of the default, and the
  // outcome flips from false to true.
  kind = Query("post_sink");
  ASSERT_TRUE(kind.ok()) << kind.error().Message();
  EXPECT_TRUE(kind->postVolume);
}

// The message opens with the command whose answer stopped the query, whether it exited with an
// error or printed something that could not be used. A failure of info hides the sinks answer,
// which is good in the first three rows.
TEST_F(QuerySinkKindTest, ErrorsNameTheCommand) {
  struct Case {
    const char* name;
    std::string info;
    std::string sinks;
    std::string failing;  // a "<file>.fail" marker, or empty
    std::string sink;
    std::string message;
  };
  const Case cases[] = {
      {"info fails", kPulseInfo, kPulseNullSink, "info", "", "pactl info: exit status 1"},
      {"info unreadable", "Verbindungsfehler\n", kPulseNullSink, "", "", "pactl info: not a server's answer"},
      {"no default sink", "Server Name: pulseaudio\n", kPulseNullSink, "", "", "pactl info: no default sink"},
      {"sinks fail", kPulseInfo, kPulseNullSink, "sinks", "", "pactl list sinks: exit status 1"},
      {"sink gone", kPulseInfo, kPulseNullSink, "", "speakers", "pactl list sinks: no sink named \"speakers\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("info", c.info);
    Answer("sinks", c.sinks);
    // Markers outlive their row. Without this, info.fail from the first row would make the later
    // ones report "pactl info: exit status 1" too. Removing a file that is not there merely
    // returns an error, which is ignored.
    std::remove(tools.Path("info.fail").c_str());
    std::remove(tools.Path("sinks.fail").c_str());
    // Written after the cleanup, so at most one of the two commands fails in a row.
    if (!c.failing.empty()) Answer(c.failing + ".fail", "");
    auto kind = Query(c.sink);
    ASSERT_FALSE(kind.ok());
    EXPECT_EQ(kind.error().Message(), c.message);
  }
}

TEST_F(QuerySinkKindTest, WithoutPactl) {
  // Takes away the script that SetUp installed, so there is no pactl left to start.
  std::remove(tools.Path("pactl").c_str());
  auto kind = Query("");
  ASSERT_FALSE(kind.ok());
  // A tool that cannot be started has to be an ordinary error, distinct from a canceled query.
  EXPECT_FALSE(kind.error().IsCanceled()) << kind.error().Message();
}

// Both answers are in place and valid, so the canceled context is the only thing that can make
// this query fail.
TEST_F(QuerySinkKindTest, CanceledContextStartsNothing) {
  Answer("info", kPulseInfo);
  Answer("sinks", kPulseNullSink);
  auto ctx = platform::Context::Background();
  // Canceled before the query begins, so this covers the check ahead of the first command and not
  // the interruption of a running one.
  ctx->Cancel();
  auto kind = osvol::QuerySinkKind(*ctx, "");
  ASSERT_FALSE(kind.ok());
  EXPECT_TRUE(kind.error().IsCanceled());
  // The fake's first act is to write its arguments to "calls", so a log that does not exist shows
  // that it was not run even once.
  EXPECT_EQ(tools.read("calls"), "<missing>");
}

}  // namespace

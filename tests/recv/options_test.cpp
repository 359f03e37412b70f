/*
 * Pins down the receiver's command line: the spellings ParseOptions accepts, the defaults it fills
 * in and the exact text of its errors. Each call gets the arguments without a program name and
 * returns either an options value or an error, so a test checks ok() before it reads one or the
 * other. Good input and bad input have a test each.
 */
#include "orvalcast-recv/options.h"

#include <gtest/gtest.h>

namespace receiver {
namespace {

TEST(ParseOptions, AcceptedForms) {
  // Values come both as the next argument and after "=", mixed in one call, so either form has to
  // leave the following option intact.
  auto o = ParseOptions({"--tcp", "5000", "--bind=127.0.0.1", "--duration", "2.5", "--idle=1", "--packets", "10",
                         "--wav", "x.wav", "--json"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->transport, Transport::Tcp);
  EXPECT_EQ(o->port, 5000);
  EXPECT_EQ(o->bind, "127.0.0.1");
  EXPECT_EQ(o->durationSec, 2.5);
  EXPECT_EQ(o->idleSec, 1);
  EXPECT_EQ(o->packets, 10u);
  EXPECT_EQ(o->wavPath, "x.wav");
  EXPECT_TRUE(o->json);

  // With no arguments at all the parse succeeds and gives the defaults; d is kept for the flag
  // check further down.
  auto d = ParseOptions({});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->transport, Transport::Udp);
  EXPECT_EQ(d->port, 0);
  EXPECT_EQ(d->bind, "0.0.0.0");

  auto r = ParseOptions({"--udp=0", "--register", "127.0.0.1:45678"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->registerTo, "127.0.0.1:45678");

  // --discover passes here without --udp because UDP is the default transport; its "needs --udp"
  // error comes when --tcp was chosen.
  auto phone = ParseOptions({"--discover", "--play", "--quiet"});
  ASSERT_TRUE(phone.ok()) << phone.error().Message();
  EXPECT_TRUE(phone->discover);
  EXPECT_TRUE(phone->play);
  EXPECT_TRUE(phone->quiet);
  EXPECT_FALSE(d->discover || d->play || d->quiet);

  // Help wins over what follows it: --bogus would be an unknown option, yet the parse succeeds.
  for (const char* h : {"-h", "--help"}) {
    auto help = ParseOptions({"--udp", "1", h, "--bogus"});
    ASSERT_TRUE(help.ok()) << h;
    EXPECT_TRUE(help->help);
  }
}

TEST(ParseOptions, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  // A value option takes the next argument even when it starts with a dash, so "--udp -1"
  // complains about the port, not about a lacking value. A single dash, as in "-udp", makes an
  // unexpected argument rather than an unknown option.
  const Case cases[] = {
      {{"--udp", "65536"}, "--udp: invalid port \"65536\""},
      {{"--udp", "-1"}, "--udp: invalid port \"-1\""},
      {{"--tcp="}, "--tcp: invalid port \"\""},
      {{"--udp"}, "--udp needs a value"},
      {{"--udp", "1", "--tcp", "2"}, "--udp and --tcp exclude each other"},
      {{"--duration", "0"}, "--duration: invalid number of seconds \"0\""},
      {{"--duration", "nan"}, "--duration: invalid number of seconds \"nan\""},
      {{"--idle", "2s"}, "--idle: invalid number of seconds \"2s\""},
      {{"--packets", "0"}, "--packets: invalid packet count \"0\""},
      {{"--register", "localhost"}, "--register: invalid address (want HOST:PORT) \"localhost\""},
      {{"--tcp", "1", "--register", "h:1"}, "--register needs --udp"},
      {{"--json=1"}, "--json takes no value"},
      {{"--discover=yes"}, "--discover takes no value"},
      {{"--play="}, "--play takes no value"},
      {{"--tcp", "1", "--discover"}, "--discover needs --udp"},
      {{"--discover", "--register", "h:1"}, "--discover and --register exclude each other"},
      {{"--volume", "1"}, "unknown option --volume"},
      {{"-udp", "1"}, "unexpected argument \"-udp\""},
      {{"5000"}, "unexpected argument \"5000\""},
  };
  // The messages are compared whole, so a change of wording in the parser has to be made here too.
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o.ok()) << c.message;
    EXPECT_EQ(o.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace receiver

#include "usb/device_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb/device_list.h"
#include "platform/net/address.h"

namespace {

using Lines = std::vector<std::string>;

Lines Update(usb::DevicePicture& picture, const std::string& body) {
  return picture.Update(usb::ClassifyDevices("List of devices attached\n" + body + "\n"));
}

TEST(DevicePicture, SaysEachChangeOnce) {
  usb::DevicePicture picture;
  // (list, lines logged for it): the same list again says nothing.
  const std::vector<std::pair<std::string, Lines>> steps = {
      {"", {}},
      {"R58M\tunauthorized\n",
       {"USB: device R58M is unauthorized — unlock the phone and accept \"Allow USB debugging\""}},
      {"R58M\tunauthorized\n", {}},
      {"R58M\tunauthorized\nEMU\toffline\n",
       {"USB: device EMU is offline — replug the cable or restart adb (adb kill-server)"}},
      {"R58M\tdevice\nEMU\toffline\n", {}},
      {"R58M\tdevice\nEMU\toffline\n", {}},
      {"R58M\tdevice\nEMU\tdevice\n", {"USB: 2 devices are ready (R58M, EMU); using R58M"}},
      {"R58M\tdevice\nEMU\tdevice\n", {}},
      // Both unplugged, another plugged in: each that left is said once.
      {"X1\tno permissions (user in plugdev group; are your udev rules wrong?); see [http://x]\n",
       {"USB: device X1 has no permissions — add a udev rule for it (see the README), then replug",
        "USB: device EMU left adb's list — unplugged, or adb restarted",
        "USB: device R58M left adb's list — unplugged, or adb restarted"}},
      {"", {"USB: device X1 left adb's list — unplugged, or adb restarted"}},
      {"", {}},
      // Plugged in again: news again.
      {"X1\tno permissions\n",
       {"USB: device X1 has no permissions — add a udev rule for it (see the README), then replug"}},
      {"X1\trecovery\nX2\tconnecting\n",
       {"USB: device X1 is in recovery mode — restart it into Android",
        "USB: device X2 is connecting, not ready — waiting until adb lists it as \"device\""}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Update(picture, steps[i].first), steps[i].second);
  }
}

// A pulled cable: adb forward answers "device offline" while the list still says
// "device". The forward's failure gets the offline advice, and the list that then
// shows the device offline says nothing more; other failures keep adb's words.
TEST(DevicePicture, AForwardThatFindsTheDeviceOfflineGivesTheOfflineAdvice) {
  usb::DevicePicture picture;
  EXPECT_EQ(Update(picture, "R58M\tdevice\n"), Lines{});
  const platform::Error offline("adb forward failed: exit status 1: adb: error: device offline");
  EXPECT_EQ(picture.ForwardFailure("R58M", offline),
            "device R58M is offline — replug the cable or restart adb (adb kill-server)");
  EXPECT_EQ(Update(picture, "R58M\toffline\n"), Lines{});
  EXPECT_EQ(Update(picture, "R58M\tdevice\n"), Lines{});
  EXPECT_EQ(Update(picture, "R58M\toffline\n"),
            Lines{"USB: device R58M is offline — replug the cable or restart adb (adb kill-server)"});
  const platform::Error bind("adb forward failed: exit status 1: error: cannot bind listener: Address already in use");
  EXPECT_EQ(picture.ForwardFailure("R58M", bind),
            "device R58M: adb forward failed: exit status 1: error: cannot bind listener: Address already in use");
}

TEST(FailureNotes, OncePerDeviceAndCause) {
  usb::FailureNotes notes;
  EXPECT_TRUE(notes.ShouldSay("A", "forward failed"));
  EXPECT_FALSE(notes.ShouldSay("A", "forward failed"));
  EXPECT_TRUE(notes.ShouldSay("B", "forward failed"));  // another device
  EXPECT_TRUE(notes.ShouldSay("A", "refused"));         // the cause changed
  EXPECT_FALSE(notes.ShouldSay("A", "refused"));
  notes.Clear();  // a stream ran
  EXPECT_TRUE(notes.ShouldSay("A", "refused"));
  notes.Forget("A");
  EXPECT_TRUE(notes.ShouldSay("A", "refused"));
  EXPECT_TRUE(notes.ShouldSay("B", "forward failed"));
  // A device that leaves the list is forgotten; one still listed is not.
  notes.Retain(usb::ClassifyDevices("B\tdevice\n"));
  EXPECT_FALSE(notes.ShouldSay("B", "forward failed"));
  EXPECT_TRUE(notes.ShouldSay("A", "refused"));
}

TEST(FailureNotes, TheHintOncePerPresenceAndAgainAfterAStream) {
  usb::FailureNotes notes;
  // (step, whether the hint is said): a stream or an unplugging makes it news again.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"closed", true}, {"closed", false}, {"stream", false}, {"closed", true},
      {"closed", false}, {"unplugged", false}, {"closed", true}, {"closed", false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i].first;
    if (step == "stream") notes.Clear();
    if (step == "unplugged") notes.Retain({});
    if (step != "closed") continue;
    EXPECT_EQ(notes.FirstHint("A"), steps[i].second) << "step " << i;
  }
}

TEST(FailureNotes, ManySerialsStayBounded) {
  usb::FailureNotes notes;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(notes.ShouldSay("S" + std::to_string(i), "gone"));
  // Still answers correctly for a recent device after the old ones were dropped.
  EXPECT_FALSE(notes.ShouldSay("S999", "gone"));
}

}  // namespace

namespace {

TEST(WatchNotes, NameThePollPeriodTheyQuote) {
  using namespace std::chrono_literals;
  const platform::Error ended("adb track-devices ended");
  EXPECT_EQ(usb::WatchFellBackNote(ended, 2s), "USB: adb track-devices ended; asking adb devices every 2 s");
  EXPECT_EQ(usb::WatchFellBackNote(ended, 1500ms), "USB: adb track-devices ended; asking adb devices every 1.5 s");
  EXPECT_EQ(usb::WatchResumedNote(), "USB: watching adb for device changes again");
}

}  // namespace

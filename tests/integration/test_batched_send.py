"""Capture that has piled up leaves in batches: one read completes several payloads
and they go out together. The datagrams on the wire must stay exactly the packets
the stream built, on loopback and over a route whose MTU is smaller than a packet
(where a batched send through segmentation offload once lost datagrams)."""

import os
import re
import unittest

from orvaltest import fakes, netns, pcm, peers, sender_path
from orvaltest.sender import Sender

PAYLOAD = 960 * pcm.FRAME
COUNT = 40  # more than one ring of 16 slots, and a partial payload at the end


def _skip_reason():
    if not os.access(sender_path(), os.X_OK):
        return "ORVALCAST_SENDER is not set to the built sender"
    return None


@unittest.skipIf(_skip_reason(), _skip_reason())
class BatchedSend(unittest.TestCase):
    def setUp(self):
        self.tools = fakes.FakeTools(self, prefix=f"orvt-batch-{os.getpid()}-")
        self.pattern = pcm.ramp()
        # As fast as the pipe takes it, then exit: the sender finds many payloads waiting.
        self.tools.parec(self.pattern, realtime=False, exit_after=COUNT * PAYLOAD + PAYLOAD // 3)

    def check(self, phone, sender):
        pkts = phone.recv_n(COUNT, 20)
        self.assertEqual(sender.wait(20), 0, sender.stderr_text())
        self.assertEqual([p.seq for p in pkts], list(range(COUNT)))
        want = pcm.render(self.pattern, 0, COUNT * PAYLOAD)
        for p in pkts:
            self.assertEqual(len(p.payload), PAYLOAD)
            self.assertEqual(p.payload, want[p.seq * PAYLOAD:(p.seq + 1) * PAYLOAD], f"packet {p.seq}")
        self.assertIsNone(phone.recv_raw(0.5), "a datagram beyond the capture")
        self.assertFalse([m for m in sender.messages() if m.startswith("send error")], sender.stderr_text())
        self.tools.assert_no_children_left()

    def test_loopback(self):
        phone = peers.UdpReceiver(self)
        s = Sender(self, ["-addr", f"127.0.0.1:{phone.port}", "-device", "x.monitor", "-follow-os-volume=false"],
                   tools=self.tools, stdin="devnull")
        self.check(phone, s)

    @unittest.skipIf(netns.unavailable(), netns.unavailable())
    def test_path_smaller_than_a_packet(self):
        pair = netns.NetnsPair(tag="orvt-batch")
        self.addCleanup(pair.close)
        pair.up()
        r = pair.run(pair.a, [netns.IP, "link", "show"])
        mtu = [int(m) for m in re.findall(r"mtu (\d+)", r.stdout)]
        self.assertTrue(any(m < PAYLOAD for m in mtu), r.stdout)
        phone = netns.call_in(pair.b, lambda: peers.UdpReceiver(self, host=pair.B_IP))
        s = Sender(self, ["-addr", f"{pair.B_IP}:{phone.port}", "-device", "x.monitor", "-follow-os-volume=false"],
                   tools=self.tools, stdin="devnull", wrap=pair.argv(pair.a, []))
        self.check(phone, s)


if __name__ == "__main__":
    unittest.main()

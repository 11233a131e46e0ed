#!/usr/bin/env python3
"""The continuous check's arithmetic on made-up packets and truth, without the box."""

import math
import pathlib
import random
import sys
import unittest

# No bytecode beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import accuracy  # noqa: E402


def freed_angles(q):
    """Pan, tilt and roll in degrees as the box writes them for a camera rotation."""
    x, y, z, w = q
    pan = math.atan2(2 * (x * z + w * y), 1 - 2 * (x * x + y * y))
    tilt = math.asin(2 * (y * z - x * w))
    roll = math.atan2(-2 * (x * y + w * z), 1 - 2 * (x * x + z * z))
    return tuple(math.degrees(a) for a in (pan, tilt, roll))


def freed_packet(angles, position):
    """A D1 datagram of the pose (position in world metres, +Y up)."""
    body = bytearray([0xD1, 1])
    fields = [a * 32768 for a in angles] + [position[0] * 64000, position[2] * 64000, position[1] * 64000]
    for value in fields:
        body += (int(value) & 0xFFFFFF).to_bytes(3, 'big')
    body += bytes(8)
    body.append((0x40 - sum(body)) & 0xFF)
    return bytes(body)


def normalised(q):
    n = math.sqrt(sum(c * c for c in q))
    return tuple(c / n for c in q)


def walk(t):
    """A made-up motion: a turn and a circle of 1 m at 0.5 rad/s."""
    return ((math.cos(0.5 * t), 1.3, math.sin(0.5 * t)), accuracy.about_axis((0, 1, 0), math.degrees(0.5 * t)))


def truth_lines(seconds, burst_steps=10, sent_after_ns=300_000):
    """The log of a simulator sending 0.5 ms steps in bursts, each stamped once it went out."""
    lines = []
    start = 1_700_000_000_000_000_000
    for step in range(int(seconds / 0.0005) + 1):
        burst_end = (step // burst_steps + 1) * burst_steps
        wall = start + burst_end * 500_000 + sent_after_ns
        position, rotation = walk(step * 0.0005)
        lines.append(f'launch 1 step {step} time {step * 0.0005:.4f} wall_ns {wall} position '
                     + ' '.join(f'{v:.9f}' for v in position) + ' rotation ' + ' '.join(f'{v:.12f}' for v in rotation))
    return lines, start


class Decoding(unittest.TestCase):
    def test_angles_give_back_the_rotation(self):
        generator = random.Random(5)
        cases = [(0, 0, 0, 1), accuracy.about_axis((0, 1, 0), 179.0), accuracy.about_axis((1, 0, 0), -80.0),
                 accuracy.about_axis((0, 0, 1), 120.0)]
        cases += [normalised([generator.uniform(-1, 1) for _ in range(4)]) for _ in range(200)]
        for q in cases:
            angles = freed_angles(q)
            if abs(angles[1]) > 85:
                continue  # near the vertical pan and roll merge
            decoded = accuracy.decode_freed(freed_packet(angles, (1.5, 1.3, -2.0)))
            self.assertIsNotNone(decoded)
            self.assertLess(math.degrees(accuracy.angle_between(accuracy.packet_rotation(*decoded[0]), q)), 1e-3, q)
            for got, want in zip(decoded[1], (1.5, 1.3, -2.0)):
                self.assertAlmostEqual(got, want, delta=2e-5)

    def test_refuses_what_is_no_d1_packet(self):
        good = freed_packet((10, 20, 30), (1, 2, 3))
        for bad in (good[:-1], bytes([0xD2]) + good[1:], good[:-1] + bytes([(good[-1] + 1) & 0xFF])):
            self.assertIsNone(accuracy.decode_freed(bad))


class Truth(unittest.TestCase):
    def test_keeps_the_newest_launch_and_names_a_bad_line(self):
        lines, _ = truth_lines(0.01)
        older = [line.replace('launch 1', 'launch 0') for line in lines[:5]]
        truth = accuracy.Truth(older + lines)
        self.assertEqual(truth.launches, [0, 1])
        self.assertEqual(len(truth.walls), len(lines))
        with self.assertRaisesRegex(ValueError, 'line 3'):
            accuracy.Truth(lines[:2] + ['launch 1 step 2 time'] + lines[3:])
        with self.assertRaisesRegex(ValueError, 'no step'):
            accuracy.Truth([])


class DelayFit(unittest.TestCase):
    def test_finds_the_delay_of_packets_that_show_the_truth(self):
        lines, start = truth_lines(6.0)
        truth = accuracy.Truth(lines)
        delay = 23_000_000
        packets = []
        jitter = random.Random(3)
        for k in range(300):
            # A sender's timer wakes a little late, at no fixed phase to the simulator's bursts.
            wall = start + 200_000_000 + k * 16_666_667 + jitter.randrange(2_000_000)
            index = truth.newest_at(wall - delay)
            rotation = truth.rotations[index]
            packets.append(accuracy.Packet(wall, freed_angles(rotation), truth.positions[index]))
        fitted = accuracy.fit_delay(packets, truth)
        self.assertLess(abs(fitted - delay), 1_000_000)
        errors = accuracy.errors_at(packets, truth, fitted)
        self.assertLess(max(e[0] for e in errors), 1e-4)
        self.assertLess(max(e[1] for e in errors), math.radians(0.001))
        # A delay 10 ms off shows as error: the fit is not flat.
        off = accuracy.errors_at(packets, truth, fitted + 10_000_000)
        self.assertGreater(max(e[0] for e in off), 0.004)

    def test_percentile_is_nearest_rank(self):
        values = list(range(1, 101))
        self.assertEqual(accuracy.percentile(values, 0.99), 99)
        self.assertEqual(accuracy.statistics([2.0])['p99'], 2.0)


if __name__ == '__main__':
    unittest.main()

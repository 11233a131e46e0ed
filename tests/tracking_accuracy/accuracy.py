"""Sets the FreeD packets a render host received from the box against the simulated tracker's
truth. Packets carry no data time, so each is compared with the truth of the newest step the
simulator had sent by its receive time less one delay, the same for every packet of a run and
fitted to it.

Times are integer nanoseconds of the system clock; positions are metres in the world (+Y up),
rotations unit quaternions (x, y, z, w) from the camera to the world.
"""

import bisect
import math

FREED_SIZE = 29
# The labels of a truth log line, before its values.
LABELS = ['launch', 'step', 'time', 'wall_ns', 'position', 'rotation']


def decode_freed(data):
    """The pose of a FreeD D1 packet: (pan, tilt, roll) in degrees and the world position in
    metres; None for a datagram that is no D1 packet or fails its checksum."""
    if len(data) != FREED_SIZE or data[0] != 0xD1:
        return None
    if (0x40 - sum(data[:28])) & 0xFF != data[28]:
        return None

    def signed24(offset):
        value = data[offset] << 16 | data[offset + 1] << 8 | data[offset + 2]
        return value - 0x1000000 if value & 0x800000 else value

    pan, tilt, roll = (signed24(o) / 32768.0 for o in (2, 5, 8))
    x, y, z = (signed24(o) / 64.0 / 1000.0 for o in (11, 14, 17))
    # The packet's Z is the world's up.
    return (pan, tilt, roll), (x, z, y)


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz)


def about_axis(axis, degrees):
    half = math.radians(degrees) / 2
    s = math.sin(half)
    return (axis[0] * s, axis[1] * s, axis[2] * s, math.cos(half))


def packet_rotation(pan, tilt, roll):
    """The camera's rotation that FreeD angles describe: pan about up, then tilt and roll with
    the signs the box writes them."""
    q = quat_mul(about_axis((0, 1, 0), pan), about_axis((1, 0, 0), -tilt))
    return quat_mul(q, about_axis((0, 0, 1), -roll))


def angle_between(a, b):
    """Radians of the rotation from a to b."""
    ax, ay, az, aw = a
    r = quat_mul((-ax, -ay, -az, aw), b)
    return 2.0 * math.atan2(math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]), abs(r[3]))


class Truth:
    """The simulator's truth log of one launch of the tracking task: one step a line, with the
    system-clock time by which it had gone out."""

    def __init__(self, lines):
        steps = {}
        for number, line in enumerate(lines, 1):
            fields = line.split()
            if not fields:
                continue
            try:
                if len(fields) != 17 or [fields[i] for i in (0, 2, 4, 6, 8, 12)] != LABELS:
                    raise ValueError
                launch, wall = int(fields[1]), int(fields[7])
                position = tuple(float(v) for v in fields[9:12])
                rotation = tuple(float(v) for v in fields[13:17])
            except (ValueError, IndexError):
                raise ValueError(f'truth log line {number} is not a step: {line.strip()!r}') from None
            steps.setdefault(launch, []).append((wall, float(fields[5]), position, rotation))
        if not steps:
            raise ValueError('the truth log holds no step')
        self.launches = sorted(steps)
        newest = steps[self.launches[-1]]
        self.walls = [s[0] for s in newest]
        self.times = [s[1] for s in newest]
        self.positions = [s[2] for s in newest]
        self.rotations = [s[3] for s in newest]

    def newest_at(self, wall):
        """Index of the newest step sent by the wall time, or None before the first."""
        index = bisect.bisect_right(self.walls, wall) - 1
        return index if index >= 0 else None


class Packet:
    __slots__ = ('wall', 'position', 'rotation')

    def __init__(self, wall, angles, position):
        self.wall = wall
        self.position = position
        self.rotation = packet_rotation(*angles)


def errors_at(packets, truth, delay):
    """Per packet (position error in metres, angle error in radians) against the truth at its
    receive time less the delay; None for a packet older than the truth."""
    result = []
    for p in packets:
        index = truth.newest_at(p.wall - delay)
        if index is None:
            result.append(None)
            continue
        t = truth.positions[index]
        position = math.dist(p.position, t)
        result.append((position, angle_between(p.rotation, truth.rotations[index])))
    return result


def _cost(packets, truth, delay, cap=0.01):
    """The mean of position error plus the angle's sweep at one metre, each packet's share capped:
    the few packets far off must not pull the delay."""
    combined = [min(e[0] + e[1], cap) for e in errors_at(packets, truth, delay) if e is not None]
    return sum(combined) / len(combined) if combined else math.inf


def fit_delay(packets, truth, earliest=-20_000_000, latest=250_000_000):
    """The delay in nanoseconds that fits the packets best: a 1 ms grid over a sample of them,
    then 0.05 ms steps around its best over all. A little below zero is allowed, since a step's
    time is taken once its burst has gone out."""
    if not packets:
        raise ValueError('no packet to fit a delay to')
    sample = packets[::max(1, len(packets) // 1500)]
    coarse = min(range(earliest, latest + 1, 1_000_000), key=lambda d: _cost(sample, truth, d))
    fine = range(coarse - 1_500_000, coarse + 1_500_001, 50_000)
    return min(fine, key=lambda d: _cost(packets, truth, d))


def percentile(values, share):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(share * len(ordered)))
    return ordered[rank - 1]


def statistics(values):
    return {'mean': sum(values) / len(values), 'p99': percentile(values, 0.99), 'max': max(values)}

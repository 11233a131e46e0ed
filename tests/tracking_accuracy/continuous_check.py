#!/usr/bin/env python3
"""The box's poses as a render host receives them, against the simulated tracker's truth.

  continuous_check.py --simtracker PROGRAM [--run MOTION:RATE ...] [--seconds S] [--warm-up S]
                      [--folder DIR] [--json FILE] [limits]

Run from the output folder. Each run (by default every motion at 50, 125 and 250 frames a
second) starts the simulated tracker (MOTION at RATE camera frames a second, its truth logged
step by step), the service in timer mode at 60 packets a second (extrapolation 0, filter off)
with a receiver of this program as its FreeD destination, and a debug recording once packets
come. After S seconds of packets it downloads the recording and
stops both. From the first packet plus the warm-up on, it reports per run the share of sent
samples in stage 2 (from the recording) and the mean, 99th percentile and maximum of the
position and angle errors (each packet against the truth at its receive time less one delay
fitted to the run), and the events where a packet was off by more than 5 mm or 0.3 degrees.
With --folder, each run's logs (service and simulator), truth log, recording and packets
(receive time and bytes) stay there.

The service binds the web frontend's port 80 and reaches the tracker on its fixed ports: run it
under the fixed-ports lock. Limits (any of them) make the exit code 1 when a run misses one:
--max-outside-stage2 PERCENT, --max-position-p99 MM, --max-position-max MM, --max-angle-p99 DEG.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# No bytecode beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import accuracy  # noqa: E402

SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)
# A packet this far off is part of an excursion.
EVENT_POSITION = 0.005
EVENT_ANGLE = 0.3 * accuracy.math.pi / 180
STAGE_NAMES = {1: '3 DoF', 2: '6 DoF', 3: 'blind 6 DoF'}
MOTIONS = ('static', 'slow-pan', 'walking-circle', 'fast-shake')


class Failure(Exception):
    pass


def until(condition, what, timeout):
    """Waits with a bound for condition; fails naming what did not happen."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    raise Failure(f'{what} within {timeout} s')


def stop(process, timeout=60):
    """SIGINT, then a bounded wait; the exit code, or None when it had to be killed."""
    if process.poll() is not None:
        return process.returncode
    process.send_signal(signal.SIGINT)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


class Receiver:
    """A render host's socket: every datagram with the kernel's system-clock time of arrival."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind(('127.0.0.1', 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.datagrams = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while not self._stop.is_set():
            try:
                data, ancillary, _, _ = self.socket.recvmsg(64, socket.CMSG_LEN(16))
            except socket.timeout:
                continue
            wall = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack('qq', value[:16])
                    wall = seconds * 1_000_000_000 + nanoseconds
            self.datagrams.append((wall if wall is not None else time.time_ns(), data))

    def close(self):
        self._stop.set()
        self._thread.join()
        self.socket.close()


def get(path, timeout=30):
    """The body of a GET on the web frontend; fails naming the route."""
    try:
        with urllib.request.urlopen(f'http://127.0.0.1{path}', timeout=timeout) as answer:
            return answer.read()
    except OSError as error:
        raise Failure(f'{path} failed: {error}') from None


def log_tail(path, lines=20):
    try:
        return '\n'.join(path.read_text(errors='replace').splitlines()[-lines:])
    except OSError:
        return '(no log)'


def record(args, motion, rate, folder):
    """One run: the truth log, the datagrams, the debug recording and the clock offsets."""
    truth_log = folder / 'truth.log'
    sim = subprocess.Popen([args.simtracker, '--address', args.tracker_address, '--track', motion, '--frame-rate',
                            str(rate), '--quiet', '--truth-log', str(truth_log)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    receiver = Receiver()
    service = None
    sim_log = None
    code = 0
    try:
        prefix = 'simtracker: environment code '
        line = sim.stdout.readline()
        while line and not line.startswith(prefix):
            line = sim.stdout.readline()
        if not line:
            raise Failure(f'simtracker ended without its environment code (exit {sim.wait()})')
        sim_log = threading.Thread(target=lambda: (folder / 'simtracker.log').write_text(line + sim.stdout.read()))
        sim_log.start()
        settings = {'fileVersion': 1,
                    'serverSettings': {'ip': '127.0.0.1', 'port': receiver.port, 'sendDataOnGenlockSignal': False,
                                       'sendDataFrequency': 60.0},
                    'trackerSettings': {'environmentCode': line[len(prefix):].strip(), 'extrapolationTime': 0.0,
                                        'filterEnabled': False}}
        (folder / 'settings.json').write_text(json.dumps(settings, indent=4))
        environment = {k: v for k, v in os.environ.items() if not k.startswith('KESTROVANIX_NORVO_')}
        environment.update(KESTROVANIX_NORVO_SETTINGS_DIR=f'{folder}/',
                           KESTROVANIX_NORVO_TRACKER_IP=args.tracker_address)
        with open(folder / 'service.log', 'w') as log:
            service = subprocess.Popen(['./kestrovanix-norvo'], env=environment, stdout=log,
                                       stderr=subprocess.STDOUT)

        def first_packet():
            if service.poll() is not None:
                raise Failure(f'the service ended with {service.returncode}:\n' + log_tail(folder / 'service.log'))
            return any(accuracy.decode_freed(d) for _, d in receiver.datagrams)

        until(first_packet, 'no FreeD packet came', 90)
        start_recording()
        recorded_from = time.time_ns()
        first = next(w for w, d in receiver.datagrams if accuracy.decode_freed(d))
        while time.time_ns() < first + int(args.seconds * 1e9):
            if service.poll() is not None or sim.poll() is not None:
                raise Failure('the service or the simulator ended during the run:\n' + log_tail(folder / 'service.log'))
            time.sleep(0.2)
        end = time.time_ns()
        recording = json.loads(get('/debug/record/download'))
        # The recording's sample times are the service's steady clock.
        offset = time.time_ns() - time.monotonic_ns()
    finally:
        if service is not None:
            code = stop(service)
        stop(sim)
        if sim_log is not None:
            sim_log.join()
        receiver.close()
    if code != 0:
        ending = 'did not end within 60 s of SIGINT' if code is None else f'ended with {code} on SIGINT'
        raise Failure(f'the service {ending}:\n' + log_tail(folder / 'service.log'))
    (folder / 'recording.json').write_text(json.dumps(recording))
    (folder / 'packets.txt').write_text(''.join(f'{wall} {data.hex()}\n' for wall, data in receiver.datagrams))
    return {'truth': accuracy.Truth(truth_log.read_text().splitlines()), 'datagrams': receiver.datagrams,
            'recording': recording, 'first': first, 'recorded_from': recorded_from, 'end': end, 'offset': offset}


def start_recording():
    """Starts the debug recording and waits until the recorder says it runs: the start route
    answers 500 to a second start, so a start that timed out on a busy machine is not repeated."""
    try:
        get('/debug/record/start')
    except Failure:
        pass
    until(lambda: json.loads(get('/debug/record/state'))['enabled'], 'the debug recording did not start', 30)


def events(packets, errors, stage_at, first):
    """Runs of packets off by more than the event limits: start (s after the first packet),
    length, worst position and angle, and the stages the recording gave them."""
    found, current = [], None
    for packet, error in zip(packets, errors):
        off = error is not None and (error[0] > EVENT_POSITION or error[1] > EVENT_ANGLE)
        if not off:
            current = None
            continue
        if current is None:
            current = {'start': (packet.wall - first) / 1e9, 'packets': 0, 'position': 0.0, 'angle': 0.0,
                       'stages': set()}
            found.append(current)
        current['packets'] += 1
        current['position'] = max(current['position'], error[0])
        current['angle'] = max(current['angle'], error[1])
        current['stages'].add(stage_at(packet.wall))
    return found


def analyse(run, warm_up):
    start = max(run['first'] + int(warm_up * 1e9), run['recorded_from'])
    packets = []
    for wall, data in run['datagrams']:
        decoded = accuracy.decode_freed(data)
        if decoded and start <= wall <= run['end']:
            packets.append(accuracy.Packet(wall, *decoded))
    samples = sorted((s['time_ns'] + run['offset'], s['inputState']['stability']['stage'])
                     for s in run['recording']['timestamps'])
    in_window = [stage for wall, stage in samples if start <= wall <= run['end']]
    if not packets or not in_window:
        raise Failure(f'{len(packets)} packets and {len(in_window)} recorded samples after the warm-up')
    walls = [wall for wall, _ in samples]

    def stage_at(wall):
        index = accuracy.bisect.bisect_right(walls, wall) - 1
        return samples[index][1] if index >= 0 else None

    delay = accuracy.fit_delay(packets, run['truth'])
    errors = accuracy.errors_at(packets, run['truth'], delay)
    compared = [e for e in errors if e is not None]
    position = accuracy.statistics([e[0] * 1e3 for e in compared])
    angle = accuracy.statistics([e[1] * 180 / accuracy.math.pi for e in compared])
    outside = 100.0 * sum(1 for s in in_window if s != 2) / len(in_window)
    return {'packets': len(packets), 'samples': len(in_window), 'launches': len(run['truth'].launches),
            'delay_ms': delay / 1e6, 'outside_stage2_percent': outside, 'position_mm': position, 'angle_deg': angle,
            'events': events(packets, errors, stage_at, run['first'])}


def print_result(name, r):
    p, a = r['position_mm'], r['angle_deg']
    print(f'{name}: {r["packets"]} packets, {r["samples"]} recorded samples, delay {r["delay_ms"]:.2f} ms, '
          f'stage 2 {100 - r["outside_stage2_percent"]:.3f} %; position mean {p["mean"]:.2f} p99 {p["p99"]:.2f} '
          f'max {p["max"]:.2f} mm; angle mean {a["mean"]:.3f} p99 {a["p99"]:.3f} max {a["max"]:.3f} deg', flush=True)
    for e in r['events']:
        stages = ', '.join(STAGE_NAMES.get(s, str(s)) for s in sorted(e['stages'], key=str))
        print(f'  off at {e["start"]:.2f} s for {e["packets"]} packets: up to {e["position"] * 1e3:.1f} mm, '
              f'{e["angle"] * 180 / accuracy.math.pi:.3f} deg; stage {stages}', flush=True)


def missed_limits(r, args):
    checks = [('outside stage 2 (%)', r['outside_stage2_percent'], args.max_outside_stage2),
              ('position p99 (mm)', r['position_mm']['p99'], args.max_position_p99),
              ('position max (mm)', r['position_mm']['max'], args.max_position_max),
              ('angle p99 (deg)', r['angle_deg']['p99'], args.max_angle_p99)]
    missed = [f'{what} {value:.3f} above {limit}' for what, value, limit in checks
              if limit is not None and value > limit]
    if r['launches'] != 1:
        missed.append(f'the tracking task was launched {r["launches"]} times')
    return missed


def parse_run(text):
    motion, _, rate = text.partition(':')
    if motion not in MOTIONS or not rate.isdigit():
        raise argparse.ArgumentTypeError(f'a run is MOTION:RATE, e.g. walking-circle:50, not {text!r}')
    return motion, int(rate)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--simtracker', required=True)
    parser.add_argument('--run', type=parse_run, action='append',
                        help='MOTION:RATE (walking-circle:50); by default every motion at 50, 125 and 250')
    parser.add_argument('--seconds', type=float, default=300.0)
    parser.add_argument('--warm-up', type=float, default=2.0)
    parser.add_argument('--tracker-address', default='127.0.0.3')
    parser.add_argument('--folder', help='keeps the runs\' logs here')
    parser.add_argument('--json', help='writes the results here')
    for limit in ('--max-outside-stage2', '--max-position-p99', '--max-position-max', '--max-angle-p99'):
        parser.add_argument(limit, type=float)
    args = parser.parse_args()
    if args.seconds <= args.warm_up:
        parser.error('--seconds must be longer than --warm-up')
    if not pathlib.Path('kestrovanix-norvo').is_file():
        parser.error('run it from the output folder, which holds kestrovanix-norvo')
    runs = args.run or [(motion, rate) for motion in MOTIONS for rate in (50, 125, 250)]

    keep = args.folder is not None
    base = pathlib.Path(args.folder) if keep else pathlib.Path(tempfile.mkdtemp(prefix='kx-accuracy-'))
    results, missed = {}, []
    try:
        for motion, rate in runs:
            name = f'{motion} {rate}/s'
            folder = base / f'{motion}-{rate}'
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
            print(f'{name}: {args.seconds:g} s...', flush=True)
            try:
                result = analyse(record(args, motion, rate, folder), args.warm_up)
            except (Failure, ValueError) as failure:
                missed.append(f'{name}: {failure}')
                print(f'{name}: FAILED: {failure}', flush=True)
                continue
            results[name] = result
            print_result(name, result)
            missed += [f'{name}: {m}' for m in missed_limits(result, args)]
    finally:
        if not keep:
            shutil.rmtree(base, ignore_errors=True)
    if args.json:
        for r in results.values():
            for e in r['events']:
                e['stages'] = sorted(e['stages'], key=str)
        pathlib.Path(args.json).write_text(json.dumps(results, indent=2))
    for m in missed:
        print(f'MISSED: {m}', flush=True)
    return 1 if missed else 0


if __name__ == '__main__':
    sys.exit(main())

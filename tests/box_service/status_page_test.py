#!/usr/bin/env python3
"""The status page of the live service in headless Chromium: the service program from the output
folder tracks the simulated tracker, panning, and the page shows it tracking and the pose moving;
once the service has stopped, the page says that the box does not answer.

  status_page_test.py --simtracker PROGRAM   (run from the output folder)
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'box_browser'))
import headless_chromium  # noqa: E402

SKIP = 77
GREY = 'rgb(163, 171, 179)'


def until(condition, what, timeout=60):
    """Waits, with a bound, for condition; fails naming what did not happen (a text, or a function
    that gives it when the wait has failed)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f'{what() if callable(what) else what} within {timeout} s')


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        return process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--simtracker', required=True)
    args = parser.parse_args()
    missing = headless_chromium.missing()
    if missing:
        print(f'SKIPPED: {" and ".join(missing)} not found', flush=True)
        return SKIP

    folder = pathlib.Path(tempfile.mkdtemp(prefix='kx-status-page-'))
    # The packets go to a socket of this test, so that every send reaches someone.
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(('127.0.0.1', 0))
    sim = subprocess.Popen([args.simtracker, '--address', '127.0.0.2', '--track', 'slow-pan', '--quiet'],
                           stdout=subprocess.PIPE, text=True)
    service = None
    driver = None
    try:
        prefix = 'simtracker: environment code '
        line = sim.stdout.readline()
        while line and not line.startswith(prefix):
            line = sim.stdout.readline()
        assert line, 'simtracker ended without its environment code'
        settings = {'serverSettings': {'ip': '127.0.0.1', 'port': receiver.getsockname()[1],
                                       'sendDataOnGenlockSignal': False, 'sendDataFrequency': 60.0},
                    'trackerSettings': {'environmentCode': line[len(prefix):].strip()}}
        (folder / 'settings.json').write_text(json.dumps(settings, indent=4))
        environment = {k: v for k, v in os.environ.items() if not k.startswith('KESTROVANIX_NORVO_')}
        environment.update(KESTROVANIX_NORVO_SETTINGS_DIR=f'{folder}/', KESTROVANIX_NORVO_TRACKER_IP='127.0.0.2')
        log = open(folder / 'service.log', 'w')
        service = subprocess.Popen(['./kestrovanix-norvo'], env=environment, stdout=log, stderr=subprocess.STDOUT)

        driver = headless_chromium.start()

        def text(id):
            return driver.find_element('id', id).text

        def loaded():
            try:
                driver.get('http://127.0.0.1/')
                return True
            except Exception:
                return False

        until(loaded, 'the status page did not load')
        until(lambda: text('trackingState') == 'Tracking 6 DoF',
              lambda: f'the page did not show "Tracking 6 DoF" (it shows "{text("trackingState")}")')
        first = text('cameraPanAngle')
        until(lambda: text('cameraPanAngle') not in ('', first), f'the pan stayed at "{first}"')
        print(f'status page: Tracking 6 DoF, pan {first} then {text("cameraPanAngle")}')
        code = stop(service)
        service = None
        if code != 0:
            errors = [line for line in (folder / 'service.log').read_text(errors='replace').splitlines()
                      if 'Sanitizer' in line or line.lstrip().startswith('#') or 'SUMMARY' in line]
            raise AssertionError(f'the service ended with {code} on SIGINT\n' + '\n'.join(errors[:60]))

        # The box no longer answers: the page says so in place of the state and greys everything.
        until(lambda: text('trackingState') == 'No answer from the box',
              lambda: f'the page did not show "No answer from the box" (it shows "{text("trackingState")}")')
        colours = driver.execute_script(
            'return Object.fromEntries(arguments[0].map(id => {'
            '  const element = document.getElementById(id);'
            '  return [id, getComputedStyle(element.querySelector("td") || element).color];'
            '}))', ['trackingState', 'genlocked', 'lens', 'pose', 'rates', 'statistics'])
        if set(colours.values()) != {GREY}:
            raise AssertionError(f'not all greyed without the box: {colours}')
        print('status page: No answer from the box, all greyed')
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if service is not None:
            service.kill()
            service.wait()
        stop(sim)
        receiver.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    try:
        sys.exit(main())
    except AssertionError as failure:
        print(f'FAILED: {failure}', flush=True)
        sys.exit(1)

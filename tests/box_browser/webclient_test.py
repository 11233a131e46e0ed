#!/usr/bin/env python3
"""The box's web client: its files, and its pages in headless Chromium against the fixture
program (the real web frontend over the stand-in application).

  webclient_test.py files --www FOLDER
  webclient_test.py pages --www FOLDER --fixture PROGRAM --screenshots FOLDER
"""

import argparse
import base64
import json
import pathlib
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import headless_chromium

SKIP = 77
ARGS = None

# A scheme with an authority, or a protocol-relative reference in markup, CSS or script.
EXTERNAL = [
    re.compile(r'[a-z][a-z0-9+.-]*://', re.I),
    re.compile(r'''(?:src|href|action)\s*=\s*["']?\s*//''', re.I),
    re.compile(r'''url\(\s*["']?\s*//''', re.I),
    re.compile(r'@import', re.I),
    re.compile(r'''(?:fetch|open)\(\s*["'`]\s*//''', re.I),
]


# The status page's parts that a failed refresh greys, and the colours it shows them in.
STATUS_PARTS = ['genlocked', 'lens', 'pose', 'rates', 'statistics']
GREY = 'rgb(163, 171, 179)'
RED = 'rgb(179, 38, 30)'

# A dotted name that leads the browser to the box, as one that a web page could make it resolve
# there. Below "localhost" the browser resolves it to loopback itself, and the page is a secure
# context: there it marks its GET requests too, as it does not over plain HTTP elsewhere.
DOTTED_NAME = 'box.studio.localhost'


def float32(value):
    return struct.unpack('f', struct.pack('f', value))[0]


class ClientFiles(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(ARGS.www)
        self.files = sorted(p for p in self.folder.iterdir() if p.is_file())

    def test_the_pattern_catches_external_references(self):
        for text in ['<script src="https://cdn.example/x.js">', '<link href="//fonts.example/a.css">',
                     'body { background: url(//img.example/a.png); }', '@import "x.css";',
                     "fetch('//api.example/x')", 'ws://box.example/feed']:
            self.assertTrue(any(p.search(text) for p in EXTERNAL), text)

    def test_no_file_names_an_external_url(self):
        self.assertTrue(any(f.name == 'index.html' for f in self.files))
        for file in self.files:
            text = file.read_text(encoding='utf-8')
            for pattern in EXTERNAL:
                found = pattern.search(text)
                self.assertIsNone(found, f'{file.name}: {found and found.group(0)}')

    def test_every_referenced_file_is_in_the_folder(self):
        names = {f.name for f in self.files}
        for file in self.files:
            if file.suffix != '.html':
                continue
            for reference in re.findall(r'''(?:src|href)="([^"]+)"''', file.read_text(encoding='utf-8')):
                if reference.startswith(('data:', '/')):
                    continue
                self.assertIn(reference, names, f'{file.name} refers to {reference}')


class Fixture:
    """The fixture program; one command line in, one JSON answer out."""

    def __init__(self, program, folder):
        self.process = subprocess.Popen([program], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.ready = self._answer()
        if 'error' in self.ready:
            raise RuntimeError('fixture: ' + self.ready['error'])

    def _answer(self):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError('the fixture program ended')
            if line.startswith('fixture '):
                return json.loads(line[len('fixture '):])

    def send(self, command):
        self.process.stdin.write(command + '\n')
        self.process.stdin.flush()
        answer = self._answer()
        if 'error' in answer:
            raise RuntimeError(f'fixture: {command}: {answer["error"]}')
        return answer

    def commands(self):
        return self.send('commands')['commands']

    def close(self):
        try:
            self.process.stdin.write('quit\n')
            self.process.stdin.close()
        finally:
            code = self.process.wait(timeout=60)
        if code != 0:
            raise RuntimeError(f'the fixture program ended with {code}')


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        www = pathlib.Path(ARGS.www).resolve()
        cls.fixture = Fixture(ARGS.fixture, www.parent)
        cls.origin = f'http://127.0.0.1:{cls.fixture.ready["port"]}'
        cls.dotted_origin = f'http://{DOTTED_NAME}:{cls.fixture.ready["port"]}'
        cls.settings_file = pathlib.Path(cls.fixture.ready['settingsFile'])
        cls.shots = pathlib.Path(ARGS.screenshots)
        cls.shots.mkdir(parents=True, exist_ok=True)
        try:
            cls.driver = headless_chromium.start('--window-size=1280,1100', '--no-first-run', '--disable-extensions')
        except Exception:
            cls.fixture.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.fixture.close()

    def tearDown(self):
        # Every page, whatever it did, asked its own origin for everything.
        names = self.driver.execute_script(
            "return performance.getEntriesByType('navigation').concat("
            "performance.getEntriesByType('resource')).map(e => e.name)")
        self.save_whole_page(self.shots / f'{self.page}-{self._testMethodName}.png')
        for name in names:
            self.assertTrue(name.startswith(self.page_origin + '/'), f'{self.page} requested {name}')

    # --- helpers

    def save_whole_page(self, path):
        size = self.driver.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
        shot = self.driver.execute_cdp_cmd('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
        path.write_bytes(base64.b64decode(shot['data']))

    def open(self, page, origin=None):
        self.page = page.removesuffix('.html')
        self.page_origin = origin or self.origin
        self.driver.get(f'{self.page_origin}/{page}')

    def element(self, id):
        return self.driver.find_element('id', id)

    def text(self, id):
        return self.element(id).text

    def until(self, condition, message, timeout=15):
        """Waits for condition; message is called for the failure's text."""
        from selenium.common.exceptions import TimeoutException
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            WebDriverWait(self.driver, timeout).until(lambda driver: condition())
        except TimeoutException:
            self.fail(message())

    def until_text(self, id, expected):
        self.until(lambda: self.text(id) == expected, lambda: f'#{id} is "{self.text(id)}", not "{expected}"')

    def colour(self, selector):
        """The text colour of the element, or of its first cell where it holds a table row."""
        return self.driver.execute_script(
            'const element = document.querySelector(arguments[0]);'
            'return getComputedStyle(element.querySelector("td") || element).color', selector)

    def until_status_live(self):
        def live():
            return ('ok' in self.element('trackingState').get_attribute('class').split()
                    and not any('stale' in self.element(id).get_attribute('class').split() for id in STATUS_PARTS))
        self.until(live, lambda: 'the status page does not show the box tracking: ' + self.text('trackingState'))

    def until_message(self, part):
        self.until(lambda: part in self.text('message'),
                   lambda: f'the message is "{self.text("message")}", not "{part}"')

    def dialog(self, accept):
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        alert = WebDriverWait(self.driver, 10).until(expected_conditions.alert_is_present())
        alert.accept() if accept else alert.dismiss()

    def requested(self, path):
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource').filter(e => new URL(e.name).pathname === arguments[0])"
            ".length", path)

    def settings(self):
        return json.loads(self.settings_file.read_text())

    def send_get(self, path):
        """A GET of the test's own, from the browser's address; answer_of reads its answer."""
        connection = socket.create_connection(('127.0.0.1', self.fixture.ready['port']), timeout=15)
        connection.sendall(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'.encode())
        return connection

    @staticmethod
    def answer_of(connection):
        with connection:
            received = b''
            while chunk := connection.recv(65536):
                received += chunk
        return received.decode(errors='replace')

    def type_into(self, id, text):
        field = self.element(id)
        field.clear()
        field.send_keys(text)

    # --- status

    def test_status_shows_the_box_and_follows_it(self):
        fixture = self.fixture
        fixture.send('state 3')
        fixture.send('pose 7 1234.5 -250 1800.25 45.5 -10.25 3')
        fixture.send('lens 1200 800')
        fixture.send('statistics 0.001 0.002 0.5 0.75 0.25 1.5')
        fixture.send('rate 1 59.5 60 60.5')
        self.open('index.html')
        for id, expected in [('trackingState', 'Tracking 6 DoF'), ('cameraId', '7'), ('cameraXPosition', '1234.5'),
                             ('cameraYPosition', '-250.0'), ('cameraZPosition', '1800.3'),
                             ('cameraPanAngle', '45.50'), ('cameraTiltAngle', '-10.25'), ('cameraRollAngle', '3.00'),
                             ('zoom', '1200'), ('iris', '800'), ('focus', '\u2014'), ('genlocked', 'On'),
                             ('averageFrequency', '60.0'), ('maxLocalAngularVelocityMagnitude', '0.7500'),
                             ('version', '1.0.0-rc.4'), ('ip', '192.0.2.10')]:
            self.until_text(id, expected)
        self.assertTrue(self.text('host').endswith('.local'), self.text('host'))
        fixture.send('state 1')
        fixture.send('pose 7 -15 20 30 -90 0 0')
        fixture.send('lens 1300 801')
        for id, expected in [('trackingState', 'Zyl disconnected'), ('cameraXPosition', '-15.0'),
                             ('cameraPanAngle', '-90.00'), ('zoom', '1300'), ('iris', '801')]:
            self.until_text(id, expected)

    def test_status_in_each_state(self):
        fixture = self.fixture
        fixture.send('pose 7 1234.5 -250 1800.25 45.5 -10.25 3')
        fixture.send('statistics 0.001 0.002 0.5 0.75 0.25 1.5')
        fixture.send('rate 0 59.5 60 60.5')
        self.open('index.html')
        tracked = ['pose', 'rates', 'statistics']
        for state, text, colour in [(3, 'Tracking 6 DoF', 'ok'), (2, 'Tracking 3 DoF', 'busy'),
                                    (0, 'Initializing', 'error'), (1, 'Zyl disconnected', 'error'),
                                    (4, 'Error', 'error')]:
            with self.subTest(state=text):
                fixture.send(f'state {state}')
                self.until_text('trackingState', text)
                self.until(lambda: colour in self.element('trackingState').get_attribute('class').split(),
                           lambda: f'{text} is shown as {self.element("trackingState").get_attribute("class")}')
                # The genlock and lens stay live in every state the box answers.
                for id in STATUS_PARTS:
                    stale = id in tracked and state not in (2, 3)
                    self.assertEqual('stale' in self.element(id).get_attribute('class').split(), stale, id)
                    self.assertEqual(self.colour(f'#{id}') == GREY, stale, id)
                self.save_whole_page(self.shots / f'status-{text.replace(" ", "-")}.png')

        # The box refuses, hangs (its requests held, never answered) or answers an error (it takes
        # at most 100 fields in a request's head): the last figures stay, all greyed, and the
        # state's cell says which.
        fixture.send('state 3')
        too_many_fields = {f'X-Field-{n}': '1' for n in range(101)}
        self.driver.execute_cdp_cmd('Network.enable', {})
        silent = ('No answer from the box', GREY, '^$')
        error = ('HTTP 431', RED, r'^Status not available: /\w+: HTTP 431$')
        for name, failing, cleared, (state, colour, message) in [
                ('not-answering', ('Network.setBlockedURLs', {'urls': ['*']}), ('Network.setBlockedURLs', {'urls': []}),
                 silent),
                ('hanging', ('Fetch.enable', {'patterns': [{'urlPattern': '*'}]}), ('Fetch.disable', {}), silent),
                ('error-answer', ('Network.setExtraHTTPHeaders', {'headers': too_many_fields}),
                 ('Network.setExtraHTTPHeaders', {'headers': {}}), error)]:
            with self.subTest(name):
                self.until_status_live()
                self.driver.execute_cdp_cmd(*failing)
                try:
                    self.until_text('trackingState', state)
                    self.assertEqual(self.colour('#trackingState'), colour)
                    for id in STATUS_PARTS:
                        self.assertIn('stale', self.element(id).get_attribute('class').split(), id)
                        self.assertEqual(self.colour(f'#{id}'), GREY, id)
                    self.assertRegex(self.text('message'), message)
                    self.save_whole_page(self.shots / f'status-{name}.png')
                finally:
                    self.driver.execute_cdp_cmd(*cleared)
        self.until_status_live()

    def with_script_first(self, source):
        """Runs source in every page loaded from now on, before the page's own scripts; returns its id."""
        self.driver.execute_cdp_cmd('Page.enable', {})
        return self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': source})['identifier']

    def test_status_in_an_older_browser_and_on_a_page_error(self):
        self.fixture.send('state 3')
        older = self.with_script_first('delete AbortSignal.timeout;')
        try:
            self.open('index.html')
            self.assertEqual(self.driver.execute_script('return typeof AbortSignal.timeout'), 'undefined')
            self.until_status_live()
            # A box that holds every request is given up on after the wait, as in a current browser.
            self.driver.execute_cdp_cmd('Fetch.enable', {'patterns': [{'urlPattern': '*'}]})
            try:
                self.until_text('trackingState', 'No answer from the box')
                self.assertEqual(self.colour('#trackingState'), GREY)
                for id in STATUS_PARTS:
                    self.assertEqual(self.colour(f'#{id}'), GREY, id)
            finally:
                self.driver.execute_cdp_cmd('Fetch.disable', {})
            self.until_status_live()
        finally:
            self.driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': older})

        # A fault of the page's own, not of the box's answer.
        broken = self.with_script_first('Number.prototype.toFixed = () => { throw new TypeError("no toFixed"); };')
        try:
            self.open('index.html')
            self.until_text('trackingState', 'Page error')
            self.assertEqual(self.colour('#trackingState'), RED)
            self.assertIn('no toFixed', self.text('message'))
        finally:
            self.driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': broken})

    def test_no_address_is_a_dash(self):
        # Without an address on its network port the box answers "NULL"; the pages show a dash.
        self.fixture.send('wired 0')
        try:
            for page in ['index.html', 'system.html']:
                with self.subTest(page):
                    self.open(page)
                    self.until_text('ip', '\u2014')
        finally:
            self.fixture.send('wired 1')

    # --- settings

    def open_settings(self, origin=None):
        self.open('settings.html', origin)
        self.until(lambda: self.element('save').is_enabled(),
                   lambda: 'the settings did not load: ' + self.text('message'))

    def test_settings_every_field_loads(self):
        self.open_settings()

        def leaves(node, path):
            for key, value in node.items():
                if isinstance(value, dict):
                    yield from leaves(value, path + [key])
                else:
                    yield path + [key], value

        count = 0
        for path, value in leaves(self.settings(), []):
            field = self.element('.'.join(path))
            if isinstance(value, bool):
                self.assertEqual(field.is_selected(), value, path)
            elif isinstance(value, float):
                self.assertEqual(float32(float(field.get_attribute('value'))), float32(value), path)
            else:
                self.assertEqual(field.get_attribute('value'), str(value), path)
            count += 1
        self.assertGreater(count, 20)
        options = [o.get_attribute('value') for o in self.element('encoderSettings.focusEncoder')
                   .find_elements('tag name', 'option')]
        self.assertEqual(options, [''] + self.fixture.ready['encoders'])

    def test_settings_save_changes_the_file(self):
        from selenium.webdriver.support.ui import Select
        before = self.settings()
        self.open_settings()
        self.type_into('serverSettings.port', '40123')
        self.type_into('serverSettings.ip', '127.0.0.2')
        Select(self.element('encoderSettings.focusEncoder')).select_by_value(self.fixture.ready['encoders'][0])
        self.element('save').click()
        self.until_message('Settings applied.')
        after = self.settings()
        self.assertEqual(after['serverSettings']['port'], 40123)
        self.assertEqual(after['encoderSettings']['focusEncoder'], self.fixture.ready['encoders'][0])
        before['serverSettings']['port'] = 40123
        before['serverSettings']['ip'] = '127.0.0.2'
        before['encoderSettings']['focusEncoder'] = self.fixture.ready['encoders'][0]
        self.assertEqual(after, before)

    def test_settings_invalid_fields_are_not_posted(self):
        before = self.settings_file.read_bytes()
        frequency = 'serverSettings.sendDataFrequency'
        stable = 'trackerSettings.filterSettings.numberStablePoints'
        drift = 'trackerSettings.filterSettings.movementThresholds.maxDistanceBetweenFilteredAndOriginal'
        for id, text, says in [
                ('serverSettings.port', '70000', 'Destination port: "70000" is not a whole number from 1 to 65535'),
                ('serverSettings.port', '0', 'is not a whole number from 1 to 65535'),
                ('serverSettings.port', '4x', 'is not a whole number'),
                ('trackerSettings.cameraId', '-1', 'Camera id: "-1" is not a whole number from 0 to 255'),
                ('trackerSettings.cameraId', '7.9', 'Camera id: "7.9" is not a whole number from 0 to 255'),
                ('trackerSettings.zylExposure', '65535', '"65535" is not a whole number from -32768 to 32767'),
                ('loggerSettings.consoleLevel', '2.5', 'is not a whole number from 0 to 6'),
                ('trackerSettings.extrapolationTime', 'fast', 'is not a number'),
                ('trackerSettings.extrapolationTime', '1e7', 'Extrapolation time (s): "1e7" must be from -1 to 1'),
                ('trackerSettings.filterSettings.scaleFactor', '1e39', 'is not a number'),
                ('trackerSettings.filterSettings.scaleFactor', '-0.5', 'Scale factor: "-0.5" must be at least 0'),
                (stable, '4294967295', 'Stable points: "4294967295" is not a whole number from 0 to 10000'),
                (drift, '-1', 'Largest drift (m): "-1" must be at least 0'),
                (frequency, '0', 'Send rate without genlock (packets/s): "0" must be from 0.001 to 1000'),
                (frequency, '0.0009', 'must be from 0.001 to 1000'),
                (frequency, '1e9', 'must be from 0.001 to 1000'),
                ('serverSettings.ip', '1.2.3', 'Destination address: "1.2.3" is not an IPv4 address'),
                ('serverSettings.ip', '010.0.0.1', 'Destination address: "010.0.0.1" is not an IPv4 address'),
                ('serverSettings.ip', '', 'Destination address: "" is not an IPv4 address'),
                ('serverSettings.ip', 'render-host', 'Destination address: "render-host" is not an IPv4 address'),
                ('serverSettings.ip', ' 127.0.0.1', 'Destination address: " 127.0.0.1" is not an IPv4 address'),
                ('trackerSettings.environmentCode', '', 'Environment code: must not be empty'),
                ('trackerSettings.placementCode', '', 'Placement code: must not be empty'),
                ('trackerSettings.environmentCode', '   ', 'Environment code: must not be empty'),
                ('trackerSettings.placementCode', '   ', 'Placement code: must not be empty')]:
            with self.subTest(id=id, text=text):
                self.open_settings()
                if id == frequency:
                    # The rate counts only on the timer.
                    self.element('serverSettings.sendDataOnGenlockSignal').click()
                self.type_into(id, text)
                self.element('save').click()
                self.until_message('Not saved.')
                self.assertIn(says, self.text('message'))
                self.assertIn('invalid', self.element(id).get_attribute('class'))
                self.assertEqual(self.requested('/applysettings'), 0, id)
        self.assertEqual(self.settings_file.read_bytes(), before)

    def test_settings_address_check_is_the_boxs(self):
        # The box reads the address with the C library's inet_pton; so does Python's socket module.
        def parses(text):
            try:
                socket.inet_pton(socket.AF_INET, text)
                return True
            except OSError:
                return False

        self.open_settings()
        for text in ['0.0.0.0', '255.255.255.255', '127.0.0.1', '10.20.30.40', '192.0.2.199', '256.0.0.1',
                     '1.2.3.300', '1.2.3', '1.2.3.4.5', '1.2.3.4.', '.1.2.3', '00.1.2.3', '1.2.3.04', '0x7f.0.0.1',
                     '+1.2.3.4', '1..2.3', '', ' 1.2.3.4', '1.2.3.4 ', '1.2.3.4\n', '\uff11.2.3.4', 'render-host']:
            with self.subTest(text=text):
                self.assertEqual(self.driver.execute_script('return IPV4.test(arguments[0])', text), parses(text))

    def test_settings_rate_is_free_while_genlock_sends(self):
        self.open_settings()
        self.assertTrue(self.element('serverSettings.sendDataOnGenlockSignal').is_selected())
        self.type_into('serverSettings.sendDataFrequency', '0')
        self.element('save').click()
        self.until_message('Settings applied.')
        self.assertEqual(self.settings()['serverSettings']['sendDataFrequency'], 0)
        # On the timer the page's lowest rate is the box's.
        self.open_settings()
        self.element('serverSettings.sendDataOnGenlockSignal').click()
        self.type_into('serverSettings.sendDataFrequency', '0.001')
        self.element('save').click()
        self.until_message('Settings applied.')
        server = self.settings()['serverSettings']
        self.assertEqual((server['sendDataOnGenlockSignal'], float32(server['sendDataFrequency'])),
                         (False, float32(0.001)))

    def test_settings_unchanged_are_not_applied(self):
        before = self.settings_file.read_bytes()
        self.open_settings()
        self.element('save').click()
        self.until_message('not applied (no change or refused)')
        self.assertEqual(self.requested('/applysettings'), 1)
        self.assertEqual(self.settings_file.read_bytes(), before)

    # --- recording

    def test_recording_suggests_and_applies_thresholds(self):
        self.fixture.send('state 3')
        self.open('recording.html')
        self.until_text('enabled', 'no')
        self.assertFalse(self.element('apply').is_enabled())
        self.element('start').click()
        self.until_message('Recording started.')
        self.fixture.send('samples 50 0.5 0.2')
        self.until_text('recordedSamplesCount', '50')
        self.until_text('enabled', 'yes')
        self.element('stop').click()
        self.until_message('Recording stopped.')
        self.until(lambda: self.element('apply').is_enabled(),
                   lambda: 'no suggestion shown: ' + self.text('message'))
        shown = (float(self.text('suggestedLocalAngularVelocity')), float(self.text('suggestedVelocity')))
        self.assertEqual((float32(shown[0]), float32(shown[1])), (float32(0.5), float32(0.2)))
        self.element('apply').click()
        self.until_message('Thresholds applied')
        velocities = self.settings()['trackerSettings']['filterSettings']['movementThresholds']['velocities']
        self.assertEqual(float32(velocities['localAngularVelocity']), float32(0.5))
        self.assertEqual(float32(velocities['velocity']), float32(0.2))

        # The box is asked once for the recording, which the browser then saves as a file.
        with tempfile.TemporaryDirectory() as folder:
            self.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': folder})
            try:
                self.element('download').click()
                self.until_message('Recording downloaded.')
                saved = pathlib.Path(folder) / 'recording.json'
                self.until(saved.exists, lambda: f'no recording.json, but {list(pathlib.Path(folder).iterdir())}')
                recording = json.loads(saved.read_text())
            finally:
                self.driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'default'})
        self.assertEqual(recording['appVersion'], '1.0.0-rc.4')
        self.assertEqual(len(recording['timestamps']), 50)
        self.assertEqual(self.requested('/debug/record/download'), 1)

    # --- a page opened by a dotted name

    def test_changes_by_a_dotted_name_say_what_to_do(self):
        refusal = ('HTTP 403: By this name the box refuses changes from a browser: settings, renaming and software '
                   'installs, and the power and recording requests when the browser marks them. It takes them by an '
                   f'IP address, its host name or {socket.gethostname()}.local; it was opened as '
                   f'{self.dotted_origin[len("http://"):]}')
        before = self.settings_file.read_bytes()
        self.open_settings(self.dotted_origin)
        self.type_into('serverSettings.port', '40124')
        self.element('save').click()
        self.until_message('Settings not saved: ')
        self.assertEqual(self.text('message'), 'Settings not saved: ' + refusal)
        self.assertIn('error', self.element('message').get_attribute('class').split())
        self.assertEqual(self.settings_file.read_bytes(), before)
        self.save_whole_page(self.shots / 'settings-dotted-name.png')

        self.fixture.send('state 3')
        self.open('recording.html', self.dotted_origin)
        self.until_text('enabled', 'no')
        self.element('download').click()
        self.until_message('Recording not downloaded: ')
        self.assertEqual(self.text('message'), 'Recording not downloaded: ' + refusal)
        self.assertEqual(self.colour('#message'), RED)
        self.assertEqual(self.requested('/debug/record/download'), 1)

    # --- software

    def installs(self):
        return [c['arguments'][-1] for c in self.fixture.commands()
                if c.get('program') == 'apt-get' and 'install' in c['arguments']]

    def test_software_lists_and_installs_one_at_a_time(self):
        from selenium.webdriver.support.ui import Select
        self.open('software.html')
        self.until_text('installed', '1.3.0')
        self.until(lambda: self.element('install').is_enabled(),
                   lambda: 'no versions listed: ' + self.text('message'))
        versions = Select(self.element('versions'))
        self.assertEqual([o.text for o in versions.options], ['1.4.0~rc.1', '1.3.0 (installed)', '1.2.0'])
        versions.select_by_value('1.4.0~rc.1')
        self.element('install').click()
        self.dialog(accept=False)
        self.assertEqual(self.installs(), [])
        self.fixture.send('hold')
        self.element('install').click()
        self.dialog(accept=True)
        self.assertTrue(self.fixture.send('held')['held'], 'the installation did not start')
        self.element('install').click()
        self.dialog(accept=True)
        self.until_message('Busy: an installation is already in progress.')
        self.fixture.send('release')
        self.until_message('Installation of 1.4.0~rc.1 has ended')
        self.assertEqual(self.installs(), ['kestrovanix-norvo=1.4.0~rc.1'])

        # The package manager fails: the page says so, in red, with its last words.
        self.fixture.send("aptget 100 E: Version '1.2.0' for 'kestrovanix-norvo' was not found")
        try:
            versions.select_by_value('1.2.0')
            self.element('install').click()
            self.dialog(accept=True)
            self.until_message("Installation of 1.2.0 failed: E: Version '1.2.0' for 'kestrovanix-norvo' was not found")
            self.assertIn('error', self.element('message').get_attribute('class').split())
            self.save_whole_page(self.shots / 'software-install-failed.png')
        finally:
            self.fixture.send('aptget 0 done')

    def test_software_shows_a_failed_refresh(self):
        from selenium.webdriver.support.ui import Select
        self.fixture.send('aptget 100 E: Failed to fetch stable/InRelease  Could not connect (Network is unreachable)')
        try:
            self.open('software.html')
            self.until_message('Could not refresh the package list: ')
            message = self.text('message')
            self.assertRegex(message, r'^Could not refresh the package list: E: Failed to fetch stable/InRelease .*'
                             r'\(Network is unreachable\)\nThe versions listed are from the last refresh\.$')
            self.assertEqual(self.colour('#message'), RED)
            self.assertEqual([o.text for o in Select(self.element('versions')).options],
                             ['1.4.0~rc.1', '1.3.0 (installed)', '1.2.0'])
        finally:
            self.fixture.send('aptget 0 done')

    def test_software_asks_again_after_the_box_was_busy(self):
        from selenium.webdriver.support.ui import Select
        # Two listings hold the browser's address's share of the slow routes: one held at the package
        # list refresh, the other waiting for it. The page's own is refused, and asked again.
        self.fixture.send('holdrefresh')
        listings = []
        try:
            for _ in range(2):
                listings.append(self.send_get('/getsoftwareversions'))
            self.assertTrue(self.fixture.send('refreshheld 2')['held'], 'the two listings are not in the box')
            self.open('software.html')
            self.until_message('The box is busy; asking again in 5 s')
            self.assertIn('busy', self.element('message').get_attribute('class').split())
            # A click while the listing is asked starts no second one.
            self.assertFalse(self.element('refresh').is_enabled())
            self.save_whole_page(self.shots / 'software-busy.png')
        finally:
            self.fixture.send('releaserefresh')
            answers = [self.answer_of(listing) for listing in listings]
        for answer in answers:
            self.assertTrue(answer.startswith('HTTP/1.1 200 '), answer)
        self.until(lambda: self.element('install').is_enabled(),
                   lambda: 'no versions listed: ' + self.text('message'))
        self.assertEqual([o.text for o in Select(self.element('versions')).options],
                         ['1.4.0~rc.1', '1.3.0 (installed)', '1.2.0'])
        self.assertEqual(self.text('message'), '')
        self.assertEqual(self.requested('/getsoftwareversions'), 2)
        self.assertTrue(self.element('refresh').is_enabled())

    # --- system

    def test_system_log_is_shown_as_text(self):
        self.open('system.html')
        self.until(lambda: len(self.element('log').find_elements('tag name', 'div')) == 3,
                   lambda: 'the log did not load: ' + self.text('message'))
        lines = [d.text for d in self.element('log').find_elements('tag name', 'div')]
        self.assertIn('<img src="nothing" onerror="window.kxInjected=1"><script>window.kxInjected=1</script>'
                      '<b>bold</b>', lines[1])
        self.assertTrue(lines[0].endswith('Application::run: started'))
        for tag in ['img', 'script', 'b', 'p']:
            self.assertEqual(self.element('log').find_elements('tag name', tag), [], tag)
        self.assertIsNone(self.driver.execute_script('return window.kxInjected'))
        self.assertEqual(self.requested('/nothing'), 0)

    def renames(self):
        return [c for c in self.fixture.commands() if 'hostnamectl' in json.dumps(c)]

    def test_system_rename(self):
        self.open('system.html')
        for bad in ['-studio', 'a' * 64]:
            self.type_into('newName', bad)
            self.element('newName').submit()
            self.until_message('Invalid hostname')
        self.assertEqual(self.renames(), [])
        self.type_into('newName', 'studio-box-2')
        self.element('newName').submit()
        self.until_message('Host renamed to studio-box-2.')
        renames = self.renames()
        self.assertEqual(len(renames), 1)
        self.assertIn('studio-box-2', json.dumps(renames[0]))

    def test_system_power_needs_confirmation(self):
        self.open('system.html')
        for button, command, answer in [('reboot', 'shutdown -r +1', 'System will be restarted in 1 minute'),
                                        ('shutdown', 'shutdown -h +1', 'System will be shut down in 1 minute')]:
            sent = lambda: [c for c in self.fixture.commands() if command in json.dumps(c)]
            self.element(button).click()
            self.dialog(accept=False)
            self.assertEqual(sent(), [], button)
            self.element(button).click()
            self.dialog(accept=True)
            self.until_message(answer)
            self.assertEqual(len(sent()), 1, button)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('mode', choices=['files', 'pages'])
    parser.add_argument('--www', required=True)
    parser.add_argument('--fixture')
    parser.add_argument('--screenshots')
    parser.add_argument('--only', action='append', default=[], help='run the tests whose names hold this')
    ARGS = parser.parse_args()
    case = ClientFiles
    if ARGS.mode == 'pages':
        missing = headless_chromium.missing()
        if missing:
            print(f'SKIPPED: {" and ".join(missing)} not found; tools/setup installs Debian\'s chromium and '
                  'chromium-driver', flush=True)
            return SKIP
        case = Pages
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    if ARGS.only:
        suite = unittest.TestSuite(t for t in suite if any(o in t.id() for o in ARGS.only))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == '__main__':
    sys.exit(main())

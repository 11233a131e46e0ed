'use strict';
// The settings page: every setting, loaded whole and saved whole. Numbers are checked against
// the ranges the box runs with before anything is sent: the box refuses the same (a fraction in a
// whole-number field too), except the log levels, which it clamps to 0..6. So is the destination
// address, as strictly as the box reads it, and so are the environment and placement codes, which the
// box refuses empty or blank.

const FLOAT_MAX = 3.4028234663852886e38;
const ENCODER = 'encoder';
// Four numbers from 0 to 255, without a leading zero, a sign or a blank anywhere.
const OCTET = '(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
const IPV4 = new RegExp(`^${OCTET}(?:\\.${OCTET}){3}$`);
// The blanks the box counts as no code; trim() would take more.
const BLANK = /^[ \t\r\n]*$/;

// Each setting by its path in the settings JSON; kind: text, code (a text that must not be blank),
// address (IPv4), bool, int, float, encoder (picked from the attached encoders) or fixed (shown, sent
// back unchanged). A number's range: min, max, and unless: the path of a checkbox that, ticked, lifts
// the check.
const SECTIONS = [
  ['Output', [
    [['serverSettings', 'ip'], 'Destination address', 'address'],
    [['serverSettings', 'port'], 'Destination port', 'int', { min: 1, max: 65535 }],
    [['serverSettings', 'broadcast'], 'Broadcast', 'bool'],
    [['serverSettings', 'sendDataOnGenlockSignal'], 'Send on genlock pulses', 'bool'],
    [['serverSettings', 'skipEvenFrames'], 'Skip even fields (genlock)', 'bool'],
    [['serverSettings', 'sendDataFrequency'], 'Send rate without genlock (packets/s)', 'float',
      { min: 0.001, max: 1000, unless: ['serverSettings', 'sendDataOnGenlockSignal'] }],
  ]],
  ['Tracker', [
    [['trackerSettings', 'cameraId'], 'Camera id', 'int', { min: 0, max: 255 }],
    [['trackerSettings', 'environmentCode'], 'Environment code', 'code'],
    [['trackerSettings', 'placementCode'], 'Placement code', 'code'],
    [['trackerSettings', 'extrapolationTime'], 'Extrapolation time (s)', 'float', { min: -1, max: 1 }],
    [['trackerSettings', 'zylExposure'], 'Tracker exposure (negative: tracker default)', 'int',
      { min: -32768, max: 32767 }],
  ]],
  ['Filter', [
    [['trackerSettings', 'filterEnabled'], 'Filter enabled', 'bool'],
    [['trackerSettings', 'filterSettings', 'scaleFactor'], 'Scale factor', 'float', { min: 0 }],
    [['trackerSettings', 'filterSettings', 'numberStablePoints'], 'Stable points', 'int', { min: 0, max: 10000 }],
    [['trackerSettings', 'filterSettings', 'movementThresholds', 'velocities', 'localAngularVelocity'],
      'Angular velocity threshold (rad/s)', 'float', { min: 0 }],
    [['trackerSettings', 'filterSettings', 'movementThresholds', 'velocities', 'velocity'],
      'Velocity threshold (m/s)', 'float', { min: 0 }],
    [['trackerSettings', 'filterSettings', 'movementThresholds', 'maxDistanceBetweenFilteredAndOriginal'],
      'Largest drift (m)', 'float', { min: 0 }],
    [['trackerSettings', 'filterSettings', 'movementThresholds', 'maxAngleBetweenFilteredAndOriginal'],
      'Largest drift angle (\u00b0)', 'float', { min: 0 }],
  ]],
  ['Lens encoders', [
    [['encoderSettings', 'focusEncoder'], 'Focus encoder', ENCODER],
    [['encoderSettings', 'zoomEncoder'], 'Zoom encoder', ENCODER],
    [['encoderSettings', 'irisEncoder'], 'Iris encoder', ENCODER],
  ]],
  ['Logging (0 trace \u2026 6 off)', [
    [['loggerSettings', 'consoleLevel'], 'Console level', 'int', { min: 0, max: 6 }],
    [['loggerSettings', 'syslogLevel'], 'Syslog level', 'int', { min: 0, max: 6 }],
  ]],
  ['File', [
    [['fileVersion'], 'Format version', 'fixed'],
  ]],
];

let loaded = null;  // the settings as the box answered them
let fields = [];    // { path, label, kind, range, input }

const idOf = (path) => path.join('.');

function valueAt(object, path) {
  return path.reduce((node, key) => (node !== null && typeof node === 'object' ? node[key] : undefined), object);
}

function setValueAt(object, path, value) {
  let node = object;
  for (const key of path.slice(0, -1)) {
    if (node[key] === null || typeof node[key] !== 'object') node[key] = {};
    node = node[key];
  }
  node[path[path.length - 1]] = value;
}

// Settings the table above does not know still get a field, by the kind of their value.
function otherLeaves(object, prefix, known, out) {
  for (const [key, value] of Object.entries(object)) {
    const path = prefix.concat(key);
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
      otherLeaves(value, path, known, out);
    } else if (!known.has(idOf(path))) {
      const kind = typeof value === 'boolean' ? 'bool' : typeof value === 'number' ? 'float'
        : typeof value === 'string' ? 'text' : 'fixed';
      out.push([path, path.join(' / '), kind]);
    }
  }
}

function makeInput(kind, value, encoders) {
  if (kind === 'bool') {
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = value === true;
    return input;
  }
  if (kind === ENCODER) {
    const select = document.createElement('select');
    const choices = [''].concat(encoders);
    if (typeof value === 'string' && !choices.includes(value)) choices.push(value);
    for (const choice of choices) {
      const option = document.createElement('option');
      option.value = choice;
      option.textContent = choice === '' ? '(none)' : encoders.includes(choice) ? choice : choice + ' (not attached)';
      select.appendChild(option);
    }
    select.value = typeof value === 'string' ? value : '';
    return select;
  }
  const input = document.createElement('input');
  input.type = 'text';
  input.value = kind === 'float' ? kx.floatText(value) : value === undefined ? '' : String(value);
  if (kind === 'int' || kind === 'float') input.inputMode = 'decimal';
  if (kind === 'fixed') input.readOnly = true;
  return input;
}

function build(settings, encoders) {
  const container = document.getElementById('fields');
  container.replaceChildren();
  fields = [];
  const known = new Set();
  const sections = SECTIONS.map(([title, rows]) => [title, rows.filter(([path]) => {
    known.add(idOf(path));
    return valueAt(settings, path) !== undefined;
  })]);
  const others = [];
  otherLeaves(settings, [], known, others);
  if (others.length) sections.push(['Other', others]);
  for (const [title, rows] of sections) {
    if (!rows.length) continue;
    const section = document.createElement('section');
    const heading = document.createElement('h2');
    heading.textContent = title;
    section.appendChild(heading);
    for (const [path, label, kind, range] of rows) {
      const row = document.createElement('label');
      row.className = 'field';
      const caption = document.createElement('span');
      caption.textContent = label;
      const input = makeInput(kind, valueAt(settings, path), encoders);
      input.id = idOf(path);
      row.append(caption, input);
      section.appendChild(row);
      fields.push({ path, label, kind, range: range || {}, input });
    }
    container.appendChild(section);
  }
}

// The range in words, as the box's own refusal gives it.
function rangeText({ min, max }) {
  return max === undefined ? `at least ${min}` : `from ${min} to ${max}`;
}

function inRange(number, { min, max }) {
  return (min === undefined || number >= min) && (max === undefined || number <= max);
}

// Whether the range applies now: a ticked checkbox named by unless lifts it.
function checked(range) {
  if (!range.unless) return true;
  const other = fields.find((field) => idOf(field.path) === idOf(range.unless));
  return !(other && other.input.checked);
}

// The field's value for the JSON, or an error text naming what is wrong.
function read(field) {
  const { kind, input, label, range } = field;
  if (kind === 'bool') return { value: input.checked };
  const text = input.value.trim();
  if (kind === 'int') {
    const number = Number(text);
    if (!/^[+-]?\d+$/.test(text) || !inRange(number, range)) {
      return { error: `${label}: "${input.value}" is not a whole number ${rangeText(range)}` };
    }
    return { value: number };
  }
  if (kind === 'float') {
    const number = Number(text);
    if (text === '' || !Number.isFinite(number) || Math.abs(number) > FLOAT_MAX) {
      return { error: `${label}: "${input.value}" is not a number` };
    }
    if (checked(range) && !inRange(number, range)) {
      return { error: `${label}: "${input.value}" must be ${rangeText(range)}` };
    }
    return { value: number };
  }
  if (kind === 'fixed') return { value: valueAt(loaded, field.path) };
  if (kind === 'address' && !IPV4.test(input.value)) {
    return { error: `${label}: "${input.value}" is not an IPv4 address (four numbers from 0 to 255 separated by dots, `
      + 'without leading zeros or blanks)' };
  }
  if (kind === 'code' && BLANK.test(input.value)) return { error: `${label}: must not be empty` };
  return { value: input.value };
}

async function load() {
  document.getElementById('save').disabled = true;
  kx.show('message', 'Loading\u2026');
  const answer = await kx.call('/getsettings');
  if (answer.status === 204) {
    kx.show('message', 'The box holds no settings.', 'error');
    return;
  }
  try {
    if (!answer.ok) throw new Error(kx.describe(answer));
    loaded = JSON.parse(answer.text);
  } catch (error) {
    kx.show('message', 'Settings not available: ' + error.message, 'error');
    return;
  }
  let encoders = [];
  let warning = '';
  try {
    encoders = (await kx.getJson('/getencoderslist')).encoders;
  } catch (error) {
    warning = 'Encoder list not available: ' + error.message;
  }
  build(loaded, Array.isArray(encoders) ? encoders : []);
  document.getElementById('save').disabled = false;
  kx.show('message', warning, warning ? 'error' : '');
}

async function save(event) {
  event.preventDefault();
  const settings = JSON.parse(JSON.stringify(loaded));
  const errors = [];
  for (const field of fields) {
    const result = read(field);
    field.input.classList.toggle('invalid', result.error !== undefined);
    if (result.error !== undefined) errors.push(result.error);
    else setValueAt(settings, field.path, result.value);
  }
  if (errors.length) {
    kx.show('message', 'Not saved. ' + errors.join('; '), 'error');
    return;
  }
  kx.show('message', 'Saving\u2026');
  const answer = await kx.postJson('/applysettings', settings);
  if (answer.status === 200) {
    await load();
    kx.show('message', 'Settings applied.', 'ok');
  } else if (answer.status === 304) {
    kx.show('message', 'Settings not applied (no change or refused).', 'busy');
  } else {
    kx.show('message', 'Settings not saved: ' + kx.describe(answer), 'error');
  }
}

document.getElementById('settings').addEventListener('submit', save);
document.getElementById('reload').addEventListener('click', load);
load();

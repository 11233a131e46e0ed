'use strict';
// The status page: tracking state, pose, lens and motion figures, refreshed every second.

const POSE_DECIMALS = {
  cameraXPosition: 1, cameraYPosition: 1, cameraZPosition: 1,
  cameraPanAngle: 2, cameraTiltAngle: 2, cameraRollAngle: 2,
};
const STATISTICS = [
  'positionStandardDeviationMagnitude', 'angleStandardDeviationMagnitudeByMean',
  'lastLocalAngularVelocityMagnitude', 'maxLocalAngularVelocityMagnitude',
  'lastVelocityMagnitude', 'maxVelocityMagnitude',
];

// The state's colour. The pose, rates and statistics are live only while the box tracks; they,
// the genlock and the lens values are stale whenever a refresh fails.
const STATE_KINDS = { 'Tracking 6 DoF': 'ok', 'Tracking 3 DoF': 'busy' };
const TRACKED = ['pose', 'rates', 'statistics'];
const ANSWERED = ['genlocked', 'lens'];

function greyOut(ids, stale) {
  for (const id of ids) document.getElementById(id).classList.toggle('stale', stale);
}

function showState(state) {
  const tracking = Object.prototype.hasOwnProperty.call(STATE_KINDS, state);
  kx.setText('trackingState', state);
  document.getElementById('trackingState').className = 'state ' + (tracking ? STATE_KINDS[state] : 'error');
  greyOut(TRACKED, !tracking);
  greyOut(ANSWERED, false);
}

// What stands in place of the state when a refresh fails. Only the box's answers carry a status:
// an error without one is this page's own.
function failureText(error) {
  if (typeof error.status !== 'number') return 'Page error';
  if (error.status === 0) return 'No answer from the box';
  return error.status >= 400 ? 'HTTP ' + error.status : 'Unreadable answer';
}

// The box's silence in grey; an answer it gave, but not the status, and a page error in red.
function showFailure(error) {
  const silent = error.status === 0;
  kx.setText('trackingState', failureText(error));
  document.getElementById('trackingState').className = 'state ' + (silent ? 'stale' : 'error');
  greyOut([...TRACKED, ...ANSWERED], true);
  kx.show('message', silent ? '' : 'Status not available: ' + error.message, 'error');
}

// A box that is off or cut off does not refuse, it stays silent: past this wait, no answer.
const ANSWER_WAIT_MS = 5000;

// AbortSignal.timeout is younger than the rest of what the page uses (Chrome 103, Firefox 100,
// Safari 16); elsewhere a timer aborts the request.
async function ask(path) {
  if (typeof AbortSignal.timeout === 'function') {
    return kx.getJson(path, { signal: AbortSignal.timeout(ANSWER_WAIT_MS) });
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ANSWER_WAIT_MS);
  try {
    return await kx.getJson(path, { signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

async function refresh() {
  try {
    const [rate, tracking, statistics, lens] = await Promise.all([
      ask('/status'), ask('/trackingStatus'), ask('/trackingStatistics'), ask('/encoderValues'),
    ]);
    showState(tracking.trackingState);
    kx.setText('genlocked', rate.genlocked || 'unknown');
    for (const key of ['minFrequency', 'averageFrequency', 'maxFrequency']) kx.setText(key, kx.number(rate[key], 1));
    kx.setText('cameraId', String(tracking.cameraId));
    for (const [key, decimals] of Object.entries(POSE_DECIMALS)) kx.setText(key, kx.number(tracking[key], decimals));
    for (const key of ['focus', 'zoom', 'iris']) kx.setText(key, lens[key] === null ? '\u2014' : String(lens[key]));
    for (const key of STATISTICS) kx.setText(key, kx.number(statistics[key], 4));
    kx.show('message', '');
  } catch (error) {
    showFailure(error);
  }
}

async function loadBox() {
  try {
    const [network, version] = await Promise.all([kx.getJson('/networkInfo'), kx.getJson('/appversion')]);
    kx.setText('host', network.host);
    kx.setText('ip', kx.address(network.ip));
    kx.setText('version', version.version);
  } catch (error) {
    kx.show('message', 'Box details not available: ' + error.message, 'error');
  }
}

loadBox();
kx.every(1000, refresh);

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

// The state's colour; the figures are live only while the box tracks and answers.
const STATE_KINDS = { 'Tracking 6 DoF': 'ok', 'Tracking 3 DoF': 'busy' };
const FIGURES = ['pose', 'rates', 'statistics'];

function showState(state, answering) {
  const live = answering && Object.hasOwn(STATE_KINDS, state);
  document.getElementById('trackingState').className = 'state ' + (live ? STATE_KINDS[state] : 'error');
  for (const id of FIGURES) document.getElementById(id).classList.toggle('stale', !live);
}

async function refresh() {
  try {
    const [rate, tracking, statistics, lens] = await Promise.all([
      kx.getJson('/status'), kx.getJson('/trackingStatus'),
      kx.getJson('/trackingStatistics'), kx.getJson('/encoderValues'),
    ]);
    kx.setText('trackingState', tracking.trackingState);
    showState(tracking.trackingState, true);
    kx.setText('genlocked', rate.genlocked || 'unknown');
    for (const key of ['minFrequency', 'averageFrequency', 'maxFrequency']) kx.setText(key, kx.number(rate[key], 1));
    kx.setText('cameraId', String(tracking.cameraId));
    for (const [key, decimals] of Object.entries(POSE_DECIMALS)) kx.setText(key, kx.number(tracking[key], decimals));
    for (const key of ['focus', 'zoom', 'iris']) kx.setText(key, lens[key] === null ? '\u2014' : String(lens[key]));
    for (const key of STATISTICS) kx.setText(key, kx.number(statistics[key], 4));
    kx.show('message', '');
  } catch (error) {
    showState(null, false);
    kx.show('message', 'Status not available: ' + error.message, 'error');
  }
}

async function loadBox() {
  try {
    const [network, version] = await Promise.all([kx.getJson('/networkInfo'), kx.getJson('/appversion')]);
    kx.setText('host', network.host);
    // The box answers "NULL" when it has no address on its network port.
    kx.setText('ip', network.ip === 'NULL' ? '\u2014' : network.ip);
    kx.setText('version', version.version);
  } catch (error) {
    kx.show('message', 'Box details not available: ' + error.message, 'error');
  }
}

loadBox();
kx.every(1000, refresh);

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

async function refresh() {
  try {
    const [rate, tracking, statistics, lens] = await Promise.all([
      kx.getJson('/status'), kx.getJson('/trackingStatus'),
      kx.getJson('/trackingStatistics'), kx.getJson('/encoderValues'),
    ]);
    kx.setText('trackingState', tracking.trackingState);
    kx.setText('genlocked', rate.genlocked || 'unknown');
    for (const key of ['minFrequency', 'averageFrequency', 'maxFrequency']) kx.setText(key, kx.number(rate[key], 1));
    kx.setText('cameraId', String(tracking.cameraId));
    for (const [key, decimals] of Object.entries(POSE_DECIMALS)) kx.setText(key, kx.number(tracking[key], decimals));
    for (const key of ['focus', 'zoom', 'iris']) kx.setText(key, lens[key] === null ? '\u2014' : String(lens[key]));
    for (const key of STATISTICS) kx.setText(key, kx.number(statistics[key], 4));
    kx.show('message', '');
  } catch (error) {
    kx.show('message', 'Status not available: ' + error.message, 'error');
  }
}

async function loadBox() {
  try {
    const [network, version] = await Promise.all([kx.getJson('/networkInfo'), kx.getJson('/appversion')]);
    kx.setText('host', network.host);
    kx.setText('ip', network.ip);
    kx.setText('version', version.version);
  } catch (error) {
    kx.show('message', 'Box details not available: ' + error.message, 'error');
  }
}

loadBox();
kx.every(1000, refresh);

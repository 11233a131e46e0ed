'use strict';
// The recording page: the debug recorder's state, start and stop, the download, and the filter
// threshold suggestion of the last stopped recording with its apply.

let suggestion = null;

async function refreshState() {
  try {
    const state = await kx.getJson('/debug/record/state');
    kx.setText('enabled', state.enabled ? 'yes' : 'no');
    kx.setText('recordedSamplesCount', String(state.recordedSamplesCount));
  } catch (error) {
    kx.show('message', 'Recorder state not available: ' + error.message, 'error');
  }
}

async function loadSuggestion() {
  const answer = await kx.call('/debug/record/filterthresholds');
  suggestion = null;
  if (answer.ok) {
    try {
      suggestion = JSON.parse(answer.text);
    } catch (error) {
      suggestion = null;
    }
  }
  kx.setText('suggestedLocalAngularVelocity', suggestion ? kx.floatText(suggestion.localAngularVelocity) : '\u2014');
  kx.setText('suggestedVelocity', suggestion ? kx.floatText(suggestion.velocity) : '\u2014');
  document.getElementById('apply').disabled = suggestion === null;
}

// The recorder acts in either case; the answer says whether the result is usable.
async function command(path, done, doubtful) {
  const answer = await kx.call(path);
  if (answer.ok) kx.show('message', done, 'ok');
  else if (answer.status === 500) kx.show('message', doubtful, 'busy');
  else kx.show('message', kx.describe(answer), 'error');
  await Promise.all([refreshState(), loadSuggestion()]);
}

document.getElementById('start').addEventListener('click', () => command('/debug/record/start',
  'Recording started.', 'Recording started, but the box is not tracking or was already recording.'));
document.getElementById('stop').addEventListener('click', () => command('/debug/record/stop',
  'Recording stopped.', 'Recording stopped, but it was not running or the box is not tracking.'));
document.getElementById('apply').addEventListener('click', async () => {
  if (suggestion === null) return;
  const answer = await kx.postJson('/debug/record/filterthresholds/apply', {
    localAngularVelocity: suggestion.localAngularVelocity,
    velocity: suggestion.velocity,
  });
  if (answer.ok) kx.show('message', 'Thresholds applied to the filter settings.', 'ok');
  else if (answer.status === 500 && answer.text === '') {
    kx.show('message', 'Thresholds not applied (no change or refused).', 'busy');
  } else kx.show('message', 'Thresholds not applied: ' + kx.describe(answer), 'error');
});

loadSuggestion();
kx.every(1000, refreshState);

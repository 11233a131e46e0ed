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

// The recording as a Blob (it can be large), or the box's refusal as text; as with kx.call, a
// network failure is status 0.
async function fetchRecording() {
  try {
    const response = await fetch('/debug/record/download', { cache: 'no-store' });
    if (!response.ok) return { status: response.status, ok: false, text: await response.text() };
    return { status: response.status, ok: true, blob: await response.blob() };
  } catch (error) {
    return { status: 0, ok: false, text: 'the box did not answer' };
  }
}

// Asked for once, as the download also stops a running recording: a refusal shows the box's text,
// a recording is handed to the browser as a file.
async function download() {
  const button = document.getElementById('download');
  button.disabled = true;
  try {
    const answer = await fetchRecording();
    if (!answer.ok) {
      kx.show('message', 'Recording not downloaded: ' + kx.describe(answer), 'error');
      return;
    }
    const link = document.createElement('a');
    link.href = URL.createObjectURL(answer.blob);
    link.download = 'recording.json';
    link.click();
    // The browser has taken the file by then.
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    kx.show('message', 'Recording downloaded.', 'ok');
  } finally {
    button.disabled = false;
    await Promise.all([refreshState(), loadSuggestion()]);
  }
}

document.getElementById('download').addEventListener('click', download);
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

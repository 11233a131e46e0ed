'use strict';
// The system page: the end of the log, the host name and its change, restart and shut-down.

// The box answers each log line wrapped in a paragraph tag; the line itself is shown as text.
function logLines(body) {
  return body.split('\n').filter((line) => line !== '').map((line) => {
    const start = line.startsWith('<p>') ? 3 : 0;
    const end = line.endsWith('</p>') ? line.length - 4 : line.length;
    return line.slice(start, Math.max(start, end));
  });
}

async function loadLog() {
  const log = document.getElementById('log');
  const answer = await kx.call('/logcontent');
  if (!answer.ok) {
    kx.show('message', 'Log not available: ' + kx.describe(answer), 'error');
    return;
  }
  log.replaceChildren(...logLines(answer.text).map((line) => {
    const element = document.createElement('div');
    element.textContent = line;
    return element;
  }));
  log.scrollTop = log.scrollHeight;
}

async function loadNetwork() {
  try {
    const network = await kx.getJson('/networkInfo');
    kx.setText('host', network.host);
    kx.setText('ip', kx.address(network.ip));
  } catch (error) {
    kx.show('message', 'Host details not available: ' + error.message, 'error');
  }
}

async function rename(event) {
  event.preventDefault();
  const name = document.getElementById('newName').value;
  const answer = await kx.postJson('/rename', { name });
  if (answer.ok) {
    kx.show('message', 'Host renamed to ' + name + '.', 'ok');
    await loadNetwork();
  } else {
    kx.show('message', 'Not renamed: ' + (answer.text || kx.describe(answer)), 'error');
  }
}

async function power(path, question) {
  if (!confirm(question)) return;
  const answer = await kx.call(path);
  kx.show('message', answer.ok ? answer.text : kx.describe(answer), answer.ok ? 'ok' : 'error');
}

document.getElementById('reloadLog').addEventListener('click', loadLog);
document.getElementById('rename').addEventListener('submit', rename);
document.getElementById('reboot').addEventListener('click',
  () => power('/reboot', 'Restart the box? Tracking stops now; the box restarts in one minute.'));
document.getElementById('shutdown').addEventListener('click',
  () => power('/shutdown', 'Shut the box down? Tracking stops now; the box powers off in one minute.'));
loadLog();
loadNetwork();


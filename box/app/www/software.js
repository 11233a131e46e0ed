'use strict';
// The software page: the versions the package repository offers, the installed one, and the
// installation of another. An installation holds its request open until it has ended.

// While its slow requests are many the box refuses a listing and says when to ask again. One more
// try is enough to ride out downloads that give way; a box that stays busy gets the usual error.
async function askVersions() {
  try {
    return await kx.getJson('/getsoftwareversions');
  } catch (error) {
    if (error.status !== 503 || error.retryAfter === null) throw error;
    kx.show('message', 'The box is busy; asking again in ' + error.retryAfter + ' s\u2026', 'busy');
    await new Promise((resolve) => setTimeout(resolve, error.retryAfter * 1000));
    kx.show('message', 'Asking the package repository\u2026');
    return kx.getJson('/getsoftwareversions');
  }
}

async function loadVersions() {
  const install = document.getElementById('install');
  const refresh = document.getElementById('refresh');
  install.disabled = true;
  // One listing at a time: a second would hold another of the box's slow slots.
  refresh.disabled = true;
  kx.show('message', 'Asking the package repository\u2026');
  try {
    const answer = await askVersions();
    kx.setText('installed', answer.installed || 'not known (unreadable, or an installation is running)');
    const select = document.getElementById('versions');
    select.replaceChildren();
    for (const version of answer.versions) {
      const option = document.createElement('option');
      option.value = version;
      option.textContent = version === answer.installed ? version + ' (installed)' : version;
      select.appendChild(option);
    }
    install.disabled = answer.versions.length === 0;
    if (typeof answer.refreshError === 'string') {
      // The box lists what its last good refresh left; without one, nothing.
      const listed = answer.versions.length ? '\nThe versions listed are from the last refresh.' : '';
      kx.show('message', 'Could not refresh the package list: ' + answer.refreshError + listed, 'error');
    } else {
      kx.show('message', answer.versions.length ? '' : 'The package repository offers no version.');
    }
  } catch (error) {
    kx.show('message', 'Versions not available: ' + error.message, 'error');
  } finally {
    refresh.disabled = false;
  }
}

async function install() {
  const version = document.getElementById('versions').value;
  if (!version) return;
  if (!confirm('Install version ' + version + '? The service restarts a few seconds afterwards.')) return;
  kx.show('message', 'Installing ' + version + '\u2026', 'busy');
  const answer = await kx.postForm('/install/version/:ver/', { ver: version });
  if (answer.status === 423) {
    kx.show('message', 'Busy: an installation is already in progress.', 'busy');
  } else if (answer.ok) {
    kx.show('message', 'Installation of ' + version + ' has ended; the service restarts in a few seconds. '
      + 'Reload this page afterwards to see the installed version.', 'ok');
  } else if (answer.status === 500) {
    // The package manager's last lines; the service restarts all the same.
    kx.show('message', 'Installation of ' + version + ' failed: ' + (answer.text || 'no output'), 'error');
  } else if (answer.status === 0) {
    // The restart that follows an installation ends the connection as well.
    kx.show('message', 'The box did not answer; the installation may have ended and restarted the service. '
      + 'Reload this page in a minute.', 'error');
  } else {
    kx.show('message', 'Installation not started: ' + kx.describe(answer), 'error');
  }
}

document.getElementById('install').addEventListener('click', install);
document.getElementById('refresh').addEventListener('click', loadVersions);
loadVersions();

'use strict';
// Shared by every page: requests to the box's own API, the message line and number display.
// Texts from the box always go in as text, never as markup.

const kx = {
  // The answer of one API call; a network failure becomes an answer with status 0. retryAfter is
  // the seconds a refusal asks the page to wait before asking again, null when it names none.
  async call(path, options = {}) {
    try {
      const response = await fetch(path, Object.assign({ cache: 'no-store' }, options));
      const text = await response.text();
      const wait = response.headers.get('Retry-After');
      const retryAfter = wait !== null && /^\d+$/.test(wait) ? Number(wait) : null;
      return { status: response.status, ok: response.ok, text, retryAfter };
    } catch (error) {
      return { status: 0, ok: false, text: 'the box did not answer', retryAfter: null };
    }
  },

  // The parsed body of a GET that must answer JSON; throws a readable error otherwise, whose
  // status and retryAfter are the answer's (status 0 when the box did not answer).
  async getJson(path, options = {}) {
    const answer = await kx.call(path, options);
    const failure = (text) =>
      Object.assign(new Error(path + ': ' + text), { status: answer.status, retryAfter: answer.retryAfter });
    if (!answer.ok) throw failure(kx.describe(answer));
    try {
      return JSON.parse(answer.text);
    } catch (error) {
      throw failure('the answer is not JSON');
    }
  },

  describe(answer) {
    if (answer.status === 0) return answer.text;
    return 'HTTP ' + answer.status + (answer.text ? ': ' + answer.text : '');
  },

  postJson(path, value) {
    return kx.call(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value),
    });
  },

  postForm(path, fields) {
    return kx.call(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  },

  // kind: 'ok', 'error', 'busy' or '' (neutral).
  show(id, text, kind = '') {
    const element = document.getElementById(id);
    element.textContent = text;
    element.className = 'message' + (kind ? ' ' + kind : '');
  },

  setText(id, text) {
    document.getElementById(id).textContent = text;
  },

  // A number with the given decimals; a dash for null (a missing or non-finite value).
  number(value, decimals) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return '\u2014';
    return value.toFixed(decimals);
  },

  // The box's IPv4 address; the box answers "NULL" when it has none on its network port.
  address(ip) {
    return ip === 'NULL' ? '\u2014' : ip;
  },

  // The shortest text that reads back as the same 32-bit float: the box stores floats, and
  // shows them widened to double (0.01 arrives as 0.009999999776482582).
  floatText(value) {
    if (typeof value !== 'number' || !Number.isFinite(value)) return String(value);
    for (let digits = 1; digits <= 17; ++digits) {
      const shortened = Number(value.toPrecision(digits));
      if (Math.fround(shortened) === Math.fround(value)) return String(shortened);
    }
    return String(value);
  },

  // Runs task now and then every period, never two at a time.
  every(period, task) {
    let running = false;
    const tick = async () => {
      if (running) return;
      running = true;
      try {
        await task();
      } finally {
        running = false;
      }
    };
    tick();
    return setInterval(tick, period);
  },
};

// The page's talk with vellora-cgi: each request and its time limit, the
// appliance's clock, how long an answer has been awaited, and the pace of
// asking for the status. It draws nothing: what comes back goes to the
// hooks that the app gives.
"use strict";

(function () {
  const S = window.VelloraState;

  const REQUEST_TIMEOUT_MS = 30000;
  // The token exchange talks to the provider; it may take a while.
  const PROVIDER_TIMEOUT_MS = 90000;
  // A request unanswered this long is said to be slow, so that "Pausing…"
  // does not stand without a word.
  const SLOW_ANSWER_MS = 4000;
  // A pass reports its progress through the run log, so the page asks often
  // while one is active and rarely otherwise (state.js pollDelay). Right
  // after an action it asks often for a while too: the first pass starts a
  // moment after the reply.
  const AFTER_ACTION_MS = 8000;

  // hooks:
  //   endpoint          where vellora-cgi answers
  //   onStatus(result)  a status request's answer, newest only
  //   onSlow()          a request began or stopped waiting long (see slow())
  //   pace()            {conn, active, answerMs}: what the next wait depends on
  function create(hooks) {
    let slowCount = 0;
    let skewMs = 0;          // the appliance's clock minus this browser's
    let pollTimer = null;
    let fastUntil = 0;
    let requestSeq = 0;
    let shownSeq = 0;

    // Every answer becomes one of state.js's reply kinds; a request that gets
    // no answer at all is "down". A request that names a callback is
    // answered as a script; options: {timeoutMs, clock} (clock: the reply's
    // Date header sets the appliance's clock).
    async function send(method, fields, options) {
      const opts = options || {};
      const body = new URLSearchParams(fields).toString();
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), opts.timeoutMs || REQUEST_TIMEOUT_MS);
      const slow = slowWatch();
      const sentAt = Date.now();
      const init = { method, credentials: "same-origin", cache: "no-store", signal: controller.signal };
      if (method === "POST") {
        init.headers = { "Content-Type": "application/x-www-form-urlencoded" };
        init.body = body;
      }
      try {
        const response = await fetch(method === "POST" ? hooks.endpoint : hooks.endpoint + "?" + body, init);
        const reply = await response.text();
        if (opts.clock) noteClock(response, sentAt);
        const type = response.headers.get("Content-Type") || "";
        return typeof fields.callback === "string" && response.ok
          ? S.parseScriptReply(reply, fields.callback)
          : S.readReply(response.status, type, reply);
      } catch (_) {
        return { kind: "down" };
      } finally {
        clearTimeout(timer);
        slow.done();
      }
    }

    // An action by POST, with the request state.js builds for it.
    function sendAction(action, values) {
      const timeoutMs = S.ACTIONS[action].provider ? PROVIDER_TIMEOUT_MS : REQUEST_TIMEOUT_MS;
      return send("POST", S.actionRequest(action, values), { timeoutMs });
    }

    // Requests under way that have waited long.
    function slowWatch() {
      let counted = false;
      const timer = setTimeout(() => {
        counted = true;
        slowCount += 1;
        hooks.onSlow();
      }, SLOW_ANSWER_MS);
      return {
        done() {
          clearTimeout(timer);
          if (!counted) return;
          slowCount -= 1;
          hooks.onSlow();
        },
      };
    }

    // The reply's Date header tells the appliance's clock, to the second:
    // times in the status report are the appliance's, and "3 minutes ago"
    // must not depend on how well this browser's clock is set.
    function noteClock(response, sentAt) {
      const date = Date.parse(response.headers.get("Date") || "");
      if (!Number.isFinite(date)) return;
      const skew = date + 500 - (sentAt + Date.now()) / 2;
      skewMs = Math.abs(skew) < 2000 ? 0 : skew;
    }

    // The wait counts from the last request's start: a slow link lengthens
    // each request, not the time between them.
    function schedulePoll(startedAt) {
      clearTimeout(pollTimer);
      const pace = hooks.pace();
      if (!S.connection(pace.conn).polls) return;
      const active = pace.active || Date.now() < fastUntil;
      const wait = S.pollDelay(active, pace.conn, pace.answerMs);
      pollTimer = setTimeout(refresh, Math.max(0, startedAt + wait - Date.now()));
    }

    // Replies may overtake each other; only a newer one replaces what is shown.
    async function refresh() {
      clearTimeout(pollTimer);
      requestSeq += 1;
      const seq = requestSeq;
      const started = Date.now();
      const result = await send("GET", { act: "status", timing: "1" }, { clock: true });
      if (seq < shownSeq) return;
      shownSeq = seq;
      hooks.onStatus(result);
      if (seq === requestSeq) schedulePoll(started);
    }

    return {
      send,
      sendAction,
      refresh,
      schedulePoll,
      pollFastForAWhile() { fastUntil = Date.now() + AFTER_ACTION_MS; },
      slow() { return slowCount > 0; },
      applianceNow() { return Date.now() + skewMs; },
      skewMs() { return skewMs; },
    };
  }

  window.VelloraNet = { create };
})();

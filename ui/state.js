// What the app page says and offers, worked out from the endpoint's replies.
//
// Plain functions without the DOM: the page (app.js) draws what these
// return, and node's test runner checks them without a browser
// (tests/browser/state.test.mjs). Loaded as a classic script it defines
// window.VelloraState; required from node it is a CommonJS module.
(function (root, factory) {
  "use strict";
  if (typeof module === "object" && module.exports) module.exports = factory();
  else root.VelloraState = factory();
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  const MODES = ["upload", "download", "sync"];

  // ---- Replies ------------------------------------------------------------

  // Keys that every status report carries, with their JSON types. A reply
  // that lacks one was not written by a status report we understand, so
  // nothing in it is taken for the truth (an empty "{}" is no "Not linked").
  const STATUS_KEYS = {
    success: "boolean", r55: "boolean", token: "string", paused: "boolean",
    folder: "string", sync: "string", last_exec: "boolean",
  };

  function isInteger(value) {
    return typeof value === "number" && Number.isInteger(value);
  }

  function text(value) {
    return typeof value === "string" ? value : "";
  }

  // What came back for a request, before its meaning: the endpoint's JSON, a
  // sign that the session is gone (401/403, or a sign-in page served in its
  // place), another HTTP failure, or something that is not ours.
  function readReply(httpStatus, contentType, body) {
    if (httpStatus === 401 || httpStatus === 403) return { kind: "signed-out" };
    if (httpStatus < 200 || httpStatus >= 300) return { kind: "http", status: httpStatus };
    const trimmed = String(body).trim();
    // A web server that wants a sign-in answers the page's request with its
    // own HTML page; the endpoint never writes HTML.
    if (/^text\/html/i.test(contentType || "") || trimmed.startsWith("<")) {
      return { kind: "signed-out" };
    }
    let value;
    try {
      value = JSON.parse(trimmed);
    } catch (_) {
      return { kind: "unreadable" };
    }
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      return { kind: "unreadable" };
    }
    if (value.success === false && value.error_code === 5000) return { kind: "signed-out" };
    return { kind: "json", value };
  }

  // The token action answers as a script: "<callback>(<json>)", or "(<json>)"
  // when a parameter was refused. The body is read, never run.
  function parseScriptReply(body, callback) {
    const trimmed = String(body).trim();
    if (trimmed.startsWith("{")) return readReply(200, "", trimmed);
    let inner = null;
    for (const head of [callback + "(", "("]) {
      if (trimmed.startsWith(head) && trimmed.endsWith(")")) {
        inner = trimmed.slice(head.length, -1);
        break;
      }
    }
    if (inner === null) return { kind: "unreadable" };
    return readReply(200, "", inner);
  }

  // A status reply that can be shown, or why not.
  function checkStatus(reply) {
    if (reply.success === false) return { ok: false, code: isInteger(reply.error_code) ? reply.error_code : null };
    for (const [key, type] of Object.entries(STATUS_KEYS)) {
      if (typeof reply[key] !== type) return { ok: false, code: null };
    }
    if (reply.success !== true) return { ok: false, code: null };
    return { ok: true };
  }

  // ---- Sentences ----------------------------------------------------------------

  const REFUSED_ADMIN = "This account may not sync: it is the administrator's (uid 0). " +
    "Sign in to the appliance with your own account to sync.";

  // One plain sentence for each code an action can answer, by action where
  // the same code means different things.
  function errorSentence(code, action, status) {
    if (code === 5006 && adminAccount(status) &&
        (action === "folder" || action === "resume" || action === "run")) {
      return REFUSED_ADMIN;
    }
    switch (code) {
      case 5000: return "You are signed out of the appliance.";
      case 5001:
        if (action === "token") return "The provider did not accept this code. Use Link account to get a new one.";
        return "The appliance could not start the sync engine. Try again in a moment.";
      case 5006:
        if (action === "run") return "A pass cannot start now: sync is paused, or a pass is already running.";
        if (action === "token") return "The appliance could not keep your settings. Try again in a moment.";
        return "The appliance could not keep your settings. Reload the page and try again.";
      case 5029: return "This folder already holds files, so only \"upload\" may start from it. Choose \"upload\", or an empty folder.";
      case 5302: return "The appliance did not understand the request. Reload the page and try again.";
      case 5402: return "The appliance ran short of memory. Try again in a moment.";
      case 5611:
        if (action === "run" || action === "resume") return "The sync folder is missing or closed to you. Choose another folder.";
        return "There is no such folder, or it is closed to you. Choose one with Browse…";
      default: return "The appliance refused the request (error " + String(code) + ").";
    }
  }

  // The administrator's account (uid 0) may not start a pass; the status
  // report says so.
  function adminAccount(status) {
    return status != null && status.root_account === true;
  }

  // ---- Where the user is -----------------------------------------------------------

  // One step at a time: link the account, then choose a folder, then watch
  // it sync.
  function stepOf(status) {
    if (status.token === "") return "link";
    if (status.folder === "") return "folder";
    return "sync";
  }

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  // Every failure the system knows, in the order they are told apart: the
  // status code that names it, or the engine's own words on the last pass
  // (a recorded failure, 5039, says only that the pass failed). Each says
  // the cause in plain words, what to do, and the one button that does it:
  //   wayOut: "resume" (Resume), "run" (Sync now), "folder" (Choose another
  //   folder), "relink" (Link again).
  // A failure that none of these names keeps the general sentence, with the
  // engine's line below it.
  const FAILURES = [
    {
      id: "folder", codes: [5611],
      headline: (s) => "Failed: the folder " + text(s.folder) + " is missing",
      detail: "It was removed, renamed or closed to you. Choose another folder, or put it back.",
      wayOut: "folder",
    },
    {
      id: "account", codes: [5601],
      headline: () => "Failed: the cloud drive account cannot be reached",
      detail: "The provider did not answer for this account: it may be out of reach, or the " +
        "authorization was withdrawn. If it stays so, link the account again.",
      wayOut: "relink",
    },
    {
      id: "disk-full", codes: [5616], recorded: true, words: /no space left on device|disk (is )?full/i,
      headline: () => "Failed: the disk is full",
      detail: "The share has no room left for the files coming down. Free some space on it,",
      wayOut: "resume",
    },
    {
      id: "quota", words: /quota|storage (is )?full|insufficient storage/i,
      headline: () => "Failed: the cloud drive is full",
      detail: "The account's storage is used up. Free space on the cloud drive (its trash counts too),",
      wayOut: "resume",
    },
    {
      id: "authorization",
      words: /no linked account|invalid_grant|unauthori[sz]ed|revoked|access denied|authoriz|\b401\b/i,
      headline: () => "Failed: the cloud drive refused the authorization",
      detail: "The account's consent was withdrawn or has run out. Link the account again.",
      wayOut: "relink",
    },
    {
      id: "unreachable",
      words: /cannot be reached|could not (resolve|connect)|timed out|unreachable|network|connection/i,
      headline: () => "Failed: the cloud drive cannot be reached",
      detail: "The appliance could not reach the provider. Check the appliance's internet connection,",
      wayOut: "resume",
    },
    {
      id: "failed", codes: [5039], recorded: true,
      headline: () => "Failed: the last pass did not succeed",
      detail: "The engine's message below tells why. Mend that,",
      wayOut: "resume",
    },
  ];

  // A pass that ended without its last line and without an error: it was
  // stopped (the appliance restarted, the engine was ended), not failed.
  const NOT_FINISHED = 5009;
  // A run log written this recently may belong to a pass that is starting
  // right now: the report can find it before it finds the engine running.
  const STARTING_SEC = 20;

  // The code names the failure where it is a particular one; a recorded
  // failure (5039) or a pass that ended without its last line (5009) is
  // told by the engine's words, and an error line that names nothing known
  // is still a failure. A failure recorded by an earlier pass is history
  // once a later pass came to its end: sync is then merely paused.
  function failureOf(status) {
    const code = isInteger(status.err_msg) ? status.err_msg : null;
    const byCode = FAILURES.find((f) => f.codes && f.codes.includes(code)) || null;
    if (byCode !== null && byCode.recorded && status.last_exec === true) return null;
    if (byCode !== null && byCode.id !== "failed") return byCode;
    const words = text(status.last_error);
    if (words === "") return byCode;
    return FAILURES.find((f) => f.words && f.words.test(words)) || FAILURES.find((f) => f.id === "failed");
  }

  // What the page draws for each kind of state: its place in the pace of
  // asking, and whether its headline is news. Adding a kind is one line.
  const KINDS = {
    waiting: { active: true },
    syncing: { active: true },
    idle: { active: false },
    paused: { active: false },
    stopped: { active: false },
    failed: { active: false },
    refused: { active: false },
    unknown: { active: false },
  };

  // The state at the centre of the page: its kind (for styling and for the
  // announcement), the headline in plain words, what to do, and which
  // actions stand under it.
  //   primary: "pause" | "resume" | null  (the one toggle under the state)
  //   wayOut:  "folder" | "relink" | null (the way out of a failure that
  //            the toggle and Sync now do not give)
  //   runNow:  "Sync now" beside the state
  //   progress: {done, total} while a pass counts its files; {done: 0,
  //            total: 0} while the count is not known
  //   engineWords: the engine's own message is worth showing below
  // nowSec is the appliance's clock (seconds), or null when not known.
  function describeState(status, nowSec) {
    const paused = status.paused === true;
    const state = text(status.status);
    const code = isInteger(status.err_msg) ? status.err_msg : null;
    const ended = isInteger(status.last_time); // some pass has written its log
    const view = {
      kind: "", headline: "", detail: "", primary: paused ? "resume" : "pause",
      wayOut: null, runNow: false, progress: null, engineWords: false, failure: null,
    };
    if (adminAccount(status)) {
      return Object.assign(view, {
        kind: "refused", headline: "This account may not sync",
        detail: "It is the administrator's account (uid 0). Sign in with your own account to sync.",
        primary: null,
      });
    }
    const checking = () => Object.assign(view, {
      kind: "syncing", headline: "Checking for changes", progress: { done: 0, total: 0 },
      detail: "The pass is finding out what to copy.",
    });
    if (state === "sync") {
      if (isInteger(status.queued)) {
        return Object.assign(view, {
          kind: "waiting", headline: "Waiting for its turn (" + status.queued + " ahead)",
          detail: "Other accounts on this appliance sync first; this pass starts after them.",
        });
      }
      const total = isInteger(status.file_sum) ? status.file_sum : -1;
      const done = isInteger(status.file_sync_end) ? Math.max(0, status.file_sync_end) : 0;
      // No count yet, nothing to copy, or every file done: the counts are
      // the last pass's (its log is still the newest) or the pass is about
      // to end. Either way nothing is being copied that the page could name.
      if (total <= 0 || done >= total) return checking();
      return Object.assign(view, {
        kind: "syncing", headline: "Syncing " + done + " of " + plural(total, "file"),
        progress: { done, total },
      });
    }
    const failure = state === "error" ? failureOf(status) : null;
    if (failure !== null) {
      const way = failure.wayOut;
      // Resume while paused; a pass that failed without pausing is tried
      // again by Sync now.
      const detail = way === "resume" ? failure.detail + (paused ? " then resume." : " then sync now.")
        : failure.detail;
      return Object.assign(view, {
        kind: "failed", headline: failure.headline(status), detail, failure: failure.id,
        // Resume is the toggle itself; a failure while not paused keeps
        // Pause, and the way out stands beside it.
        primary: paused ? (way === "folder" || way === "relink" ? null : "resume") : "pause",
        wayOut: way === "folder" || way === "relink" ? way : null,
        runNow: !paused && way === "resume",
        engineWords: failure.id !== "folder" && failure.id !== "account",
      });
    }
    if (paused) {
      // "stop", and a recorded failure the report does not name.
      return Object.assign(view, { kind: "paused", headline: "Paused", detail: "No pass runs until you resume." });
    }
    if (state === "error" && code === NOT_FINISHED) {
      if (!ended) {
        return Object.assign(view, { kind: "waiting", headline: "Waiting for the first pass", detail: "It starts in a moment." });
      }
      // A log this young may be a pass that is only starting.
      if (nowSec != null && nowSec - status.last_time < STARTING_SEC) return checking();
      return Object.assign(view, {
        kind: "stopped", headline: "The last pass stopped before its end",
        detail: "It was cut short, not refused: the next scheduled pass picks up the rest, or sync now.",
        runNow: true, failure: "stopped",
      });
    }
    if (state === "idle") {
      if (!ended) {
        return Object.assign(view, { kind: "waiting", headline: "Waiting for the first pass", detail: "It starts in a moment." });
      }
      return Object.assign(view, { kind: "idle", headline: "Up to date", runNow: true });
    }
    return Object.assign(view, {
      kind: "unknown", headline: "The appliance did not say what the sync is doing",
      detail: "The page asks again in a moment.", primary: null,
    });
  }

  // A change of state is announced; a step of the progress is not.
  function announcement(previous, view) {
    if (previous !== null && previous.kind === view.kind &&
        (view.kind !== "failed" || previous.headline === view.headline)) {
      return null;
    }
    return view.kind === "syncing" ? "Syncing" : view.headline;
  }

  // The line under the state about the last pass. Whether it failed is the
  // state's to say: the line says only when.
  function lastPassText(status, ago) {
    return status.last_exec === true ? "Last synced " + ago + "." : "Last pass ended " + ago + ".";
  }

  // ---- How often to ask --------------------------------------------------------

  const PACE = {
    activeMs: 1000,      // while a pass runs or an action waits for its change
    restMs: 15000,       // otherwise
    downMs: 5000,        // while the appliance does not answer
    ceilingMs: 5000,     // a running pass is never asked about more rarely
    loadFactor: 10,      // never sooner than this many times the appliance's own work
  };

  // The wait from one request's start to the next. The appliance says how
  // long its answer took it (answer_ms): that, not the link, is the load the
  // page puts on it. A slow link only lengthens each request, which the
  // wait from its start already absorbs.
  function pollDelay(active, conn, answerMs) {
    let wanted = active ? PACE.activeMs : PACE.restMs;
    if (conn !== "ok" && conn !== "asking") return Math.max(wanted, PACE.downMs);
    if (isInteger(answerMs) && answerMs > 0) wanted = Math.max(wanted, answerMs * PACE.loadFactor);
    return active ? Math.min(wanted, PACE.ceilingMs) : wanted;
  }

  function isActive(view) {
    return view !== null && KINDS[view.kind] !== undefined && KINDS[view.kind].active;
  }

  // ---- The picker's names -------------------------------------------------------

  // As people read them: letter case and accents aside, "f2" before "f10".
  const COLLATOR = typeof Intl === "object"
    ? new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }) : null;

  function sortNames(names) {
    return names.slice().sort((a, b) => (COLLATOR ? COLLATOR.compare(a, b) : a < b ? -1 : a > b ? 1 : 0) ||
      (a < b ? -1 : a > b ? 1 : 0));
  }

  // The levels above a folder, for a breadcrumb: [{name, path}] from the
  // shares down.
  function crumbs(path) {
    const parts = path.split("/").filter((p) => p !== "");
    const out = [{ name: "Shares", path: "/" }];
    let at = "";
    for (const part of parts) {
      at += "/" + part;
      out.push({ name: part, path: at });
    }
    return out;
  }

  // ---- Actions in flight --------------------------------------------------------

  // An action's button reads "Saving…" or "Pausing…" until a status report
  // shows the change: the reply to the action only says it was taken.
  const BUSY_LABELS = {
    token: "Linking…", folder: "Saving…", pause: "Pausing…", resume: "Resuming…",
    run: "Starting…", unlink: "Unlinking…",
  };

  function busyLabel(action) {
    return BUSY_LABELS[action] || "Working…";
  }

  function endedSince(pending, status) {
    return isInteger(status.last_time) && status.last_time >= pending.sentAtSec;
  }

  // Whether the status report shows the change that the action asked for.
  function settles(pending, status) {
    switch (pending.action) {
      case "token": return status.token !== "";
      case "folder":
        return status.folder === pending.folder && status.sync === pending.sync && status.paused === false;
      case "pause": return status.paused === true;
      // A pass that fails at once pauses again: the failure answers too.
      case "resume": return status.paused === false || endedSince(pending, status);
      // A pass is under way, or one ended after the request.
      case "run":
        return status.status === "sync" || endedSince(pending, status);
      case "unlink": return status.token === "";
      default: return true;
    }
  }

  // ---- The folder form ----------------------------------------------------------------

  function formChanged(status, form) {
    return form.folder !== status.folder || form.sync !== status.sync;
  }

  // What can be told about a typed folder before asking the appliance.
  function folderProblem(folder) {
    if (folder === "") return "Choose a folder first: type its path or use Browse…";
    if (!folder.startsWith("/")) return "A folder's path starts with \"/\" and the share's name, like /Public/Photos.";
    if (/^\/+$/.test(folder)) return "Choose a folder inside a share, like /Public.";
    return null;
  }

  // ---- The code handed back by the consent page ------------------------------------

  // The authorization address ends with its "state". The page adds a random
  // value of its own to it, kept in this browser's session storage: a code
  // that comes back with it was asked for here, by this user, just now.
  const NONCE_MARK = "&nonce=";

  function withNonce(url, nonce) {
    const at = url.lastIndexOf("&state=");
    if (at >= 0 && url.indexOf("&", at + 1) < 0) return url + "%26nonce%3D" + nonce;
    return url + (url.includes("?") ? "&" : "?") + "state=nonce%3D" + nonce;
  }

  // The page's own query: a code with a state, or the provider's "error".
  //   {kind: "code", code} taken; {kind: "foreign"} ignored; {kind: "denied"};
  //   null when the address carries nothing of the kind.
  function arrivedCode(search, storedNonce) {
    const query = new URLSearchParams(search);
    if (query.has("code")) {
      const state = query.get("state") || "";
      const ours = typeof storedNonce === "string" && /^[0-9a-f]{32}$/.test(storedNonce) &&
        (state.endsWith(NONCE_MARK + storedNonce) || state === "nonce=" + storedNonce);
      return ours ? { kind: "code", code: query.get("code") } : { kind: "foreign" };
    }
    if (query.has("error")) return { kind: "denied" };
    return null;
  }

  // ---- Recent passes -------------------------------------------------------------------

  const OUTCOMES = {
    finished: "Finished",
    failed: "Failed",
    stopped: "Stopped before its end",
    running: "Running now",
  };

  // The history reply as a short list, newest first: each pass in plain
  // words, and for a failure the engine's message as the detail below.
  function historyItems(reply, formatTime, limit) {
    const passes = Array.isArray(reply.passes) ? reply.passes : [];
    const items = [];
    for (const pass of passes) {
      if (pass === null || typeof pass !== "object") continue;
      const seconds = typeof pass.ended === "string" && /^\d+$/.test(pass.ended) ? Number(pass.ended)
        : isInteger(pass.ended) ? pass.ended : null;
      const outcome = OUTCOMES[pass.outcome] ? pass.outcome : "stopped";
      const files = isInteger(pass.files) && pass.files >= 0 ? pass.files : null;
      let words = OUTCOMES[outcome];
      if (files !== null && outcome !== "running") words += ", " + plural(files, "file");
      if (outcome === "running" && files !== null) words += " (" + plural(files, "file") + ")";
      items.push({
        outcome,
        when: seconds === null ? "" : formatTime(seconds * 1000),
        words,
        detail: outcome === "failed" ? text(pass.error) : "",
      });
      if (items.length >= limit) break;
    }
    return items;
  }

  return {
    MODES, readReply, parseScriptReply, checkStatus, errorSentence, adminAccount, stepOf,
    describeState, announcement, lastPassText, busyLabel, settles, formChanged, folderProblem, withNonce,
    arrivedCode, historyItems, plural, pollDelay, isActive, sortNames, crumbs, FAILURES, KINDS,
  };
});

// What the app page says and offers, worked out from the endpoint's replies.
// Each thing the page can meet is one entry of a table here: a connection
// kind (CONNECTION), a refusal's code and reason (CODES), a state at the
// centre (STATES), a failure (FAILURES) and an action (ACTIONS).
//
// Plain functions without the DOM: the page (render.js) draws what these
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

  // ---- The connection -----------------------------------------------------------

  // What the page can say about the appliance itself, by the kind of the
  // last answer (readReply's kinds, "asking" before the first, "ok" for a
  // status it could read):
  //   title     the heading while the appliance cannot be asked
  //   say       the sentence for an action that got this answer
  //   text      the line under the heading (undefined: what is shown is
  //             "as of" the last report, and the page keeps trying)
  //   blocked   why nothing can be changed now
  //   answering the appliance answers: the pace of asking is its own
  //   polls     the page goes on asking
  //   tells     an action that got this answer tells about the connection
  //             as a status request would
  //   quiet     no note about a slow answer: the heading says more
  //   reachable the status shown is the appliance's latest
  //   signIn    only signing in again helps: the page offers it
  const CONNECTION = {
    ok: { reachable: true, answering: true, polls: true, blocked: null },
    asking: { title: "Asking the appliance…", text: "", answering: true, polls: true },
    "signed-out": {
      title: "You are signed out of the appliance", text: "Sign in again to see and change your sync.",
      blocked: "Sign in again first.", polls: false, tells: true, signIn: true,
    },
    http: { title: (status) => "The appliance could not answer (HTTP " + status + ")", polls: true, tells: true },
    unreadable: { title: "The appliance's answer could not be read", polls: true },
    down: {
      title: "The appliance does not answer",
      say: "The appliance does not answer. Check the connection; the page keeps trying.",
      polls: true, tells: true, quiet: true,
    },
  };
  const CANNOT_ASK = "The appliance cannot be asked right now, so nothing can be changed.";

  // What a status request's answer says: the connection's kind, and the
  // report when it can be shown (httpStatus: the code a failure names).
  function readStatus(result) {
    if (result.kind !== "json") return { conn: result.kind, httpStatus: result.status || 0, report: null };
    const check = checkStatus(result.value);
    if (!check.ok) return { conn: "unreadable", httpStatus: check.code, report: null };
    return { conn: "ok", httpStatus: 0, report: result.value };
  }

  // Anything that is no kind of this table is an appliance that does not answer.
  function connection(kind) {
    return Object.hasOwn(CONNECTION, kind) ? CONNECTION[kind] : CONNECTION.down;
  }

  function connectionTitle(kind, httpStatus) {
    const title = connection(kind).title;
    return typeof title === "function" ? title(httpStatus) : title;
  }

  // What a failed request's answer means, said where the user looks.
  function connectionSentence(result) {
    const entry = connection(result.kind);
    return entry.say || connectionTitle(result.kind, result.status) + ".";
  }

  // The line under the heading; asOf is the clock time of the report shown, or null.
  function reachText(kind, asOf) {
    const own = connection(kind).text;
    if (own !== undefined) return own;
    return (asOf !== null ? "What the page shows is as of " + asOf + ". " : "") +
      "The page keeps trying; nothing is sent until the appliance answers.";
  }

  // Why no action may be taken now, or null.
  function blockedReason(kind) {
    const entry = connection(kind);
    return entry.blocked !== undefined ? entry.blocked : CANNOT_ASK;
  }

  // ---- Refusals -----------------------------------------------------------------

  const REFUSED_ADMIN = "This account may not sync: it is the administrator's (uid 0). " +
    "Sign in to the appliance with your own account to sync.";
  const MISSING_FOLDER = "The sync folder is missing or closed to you. Choose another folder.";
  const SETTINGS_NOT_KEPT = "The appliance could not keep your settings. Reload the page and try again.";
  const ENGINE_NOT_STARTED = "The appliance could not start the sync engine. Try again in a moment.";

  // Every code an action can be answered with: the sentence the page says
  // (`say`), what an action says instead where the code means something
  // else for it (`by`), and the field that takes the sentence and the focus
  // instead of the notice (`at`, by action; an action's own `at` otherwise).
  // 5006 is answered for several reasons: a request that asks (explain=1)
  // is told which in "reason", and each has its sentence; a reply without
  // one is said by the action as before.
  const CODES = {
    5000: { say: "You are signed out of the appliance.", at: { token: null } },
    5001: {
      say: ENGINE_NOT_STARTED,
      by: { token: "The provider did not accept this code. Use Link account to get a new one." },
    },
    5006: {
      say: SETTINGS_NOT_KEPT,
      by: {
        run: "A pass cannot start now: sync is paused, or a pass is already running.",
        token: "The appliance could not keep your settings. Try again in a moment.",
      },
      reasons: {
        busy: "Another change to your sync is in progress. Try again in a moment.",
        paused: "A pass cannot start now: sync is paused.",
        running: "A pass cannot start now: a pass is already running.",
        admin: REFUSED_ADMIN,
        schedule: "The appliance could not change the sync schedule. Try again in a moment.",
        settings: SETTINGS_NOT_KEPT,
        start: ENGINE_NOT_STARTED,
      },
      // Without a reason, the administrator's account is known by the
      // status report: these actions are refused it.
      adminFor: ["folder", "resume", "run"],
    },
    5029: {
      say: "This folder already holds files, so only \"upload\" may start from it. Choose \"upload\", or an empty folder.",
      at: { folder: "mode" },
    },
    5302: {
      say: "The appliance did not understand the request. Reload the page and try again.",
      by: { history: "This appliance keeps no list of passes.", log: "This appliance does not show its run logs here." },
    },
    5402: { say: "The appliance ran short of memory. Try again in a moment." },
    5611: {
      say: "There is no such folder, or it is closed to you. Choose one with Browse…",
      by: { run: MISSING_FOLDER, resume: MISSING_FOLDER, browse: "This folder cannot be opened: it is gone, or closed to you." },
      at: { folder: "folder", folders: "folder" },
    },
  };
  // The token exchange ran but the status still shows no account: the
  // provider did not take the code.
  const CODE_NOT_TAKEN = 5001;

  // A reply's code is whatever it holds: only the table's own entries count.
  function codeEntry(code) {
    return (typeof code === "number" || typeof code === "string") && Object.hasOwn(CODES, code) ? CODES[code] : null;
  }

  // One plain sentence for a refused request: by its reason where the reply
  // names one the page knows, else by the code and the action.
  function errorSentence(code, action, status, reason) {
    const entry = codeEntry(code);
    if (entry === null) return "The appliance refused the request (error " + String(code) + ").";
    if (entry.reasons !== undefined) {
      if (typeof reason === "string" && Object.hasOwn(entry.reasons, reason)) return entry.reasons[reason];
      if (adminAccount(status) && entry.adminFor.includes(action)) return entry.reasons.admin;
    }
    return entry.by !== undefined && Object.hasOwn(entry.by, action) ? entry.by[action] : entry.say;
  }

  // A refused reply: what to say and where ("folder", "mode", "code", or
  // null for the notice).
  function refusal(reply, action, status) {
    const code = reply.error_code;
    const entry = codeEntry(code) || {};
    const own = ACTIONS[action] !== undefined && ACTIONS[action].at !== undefined ? ACTIONS[action].at : null;
    return {
      sentence: errorSentence(code, action, status, reply.reason),
      at: entry.at !== undefined && Object.hasOwn(entry.at, action) ? entry.at[action] : own,
    };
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
  // engineWords: false where the engine's line would tell nothing more.
  // A failure that none of these names keeps the general sentence, with the
  // engine's line below it.
  const FAILURES = [
    {
      id: "folder", codes: [5611], engineWords: false,
      headline: (s) => "Failed: the folder " + text(s.folder) + " is missing",
      detail: "It was removed, renamed or closed to you. Choose another folder, or put it back.",
      wayOut: "folder",
    },
    {
      id: "account", codes: [5601], engineWords: false,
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

  // The ways out of a failure that the toggle and Sync now do not give.
  const WAY_OUTS = { folder: "Choose another folder", relink: "Link again" };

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

  // What a failure offers: Resume is the toggle itself while paused (a pass
  // that failed without pausing is tried again by Sync now); a way out the
  // toggle does not give stands beside it, alone while paused.
  function failedView(status, facts) {
    const failure = facts.failure;
    const way = failure.wayOut;
    const leaves = Object.hasOwn(WAY_OUTS, way);
    return {
      headline: failure.headline(status),
      detail: way === "resume" ? failure.detail + (facts.paused ? " then resume." : " then sync now.") : failure.detail,
      failure: failure.id,
      primary: facts.paused ? (leaves ? null : "resume") : "pause",
      wayOut: leaves ? way : null,
      runNow: !facts.paused && way === "resume",
      engineWords: failure.engineWords !== false,
    };
  }

  // What the status report says, read once for the states below.
  function factsOf(status, nowSec) {
    const state = text(status.status);
    const code = isInteger(status.err_msg) ? status.err_msg : null;
    const ended = isInteger(status.last_time); // some pass has written its log
    const total = isInteger(status.file_sum) ? status.file_sum : -1;
    const done = isInteger(status.file_sync_end) ? Math.max(0, status.file_sync_end) : 0;
    return {
      admin: adminAccount(status), paused: status.paused === true, state, ended, total, done,
      queued: isInteger(status.queued) ? status.queued : null,
      // No count yet, nothing to copy, or every file done: the counts are
      // the last pass's (its log is still the newest) or the pass is about
      // to end. Either way nothing is being copied that the page could name.
      copying: total > 0 && done < total,
      failure: state === "error" ? failureOf(status) : null,
      notFinished: state === "error" && code === NOT_FINISHED,
      // A log this young may be a pass that is only starting.
      young: ended && nowSec != null && nowSec - status.last_time < STARTING_SEC,
    };
  }

  // Every state at the centre of the page, in the order they are told
  // apart: the first whose `when` (of the facts above, and of the report
  // itself for a key they do not read) holds is drawn. An entry says
  //   kind      for styling, the announcement and the browser test
  //   active    a pass is under way: the page asks often
  //   tone      the headline's colour ("ok", "accent", "warn", "danger")
  //   headline, detail   text, or a function of (status, facts)
  //   primary   null where neither Pause nor Resume stands under it
  //   runNow    "Sync now" beside it
  //   progress  a function of facts: {done, total} for the bar
  //   failure   the failure's id, for the browser test and the history
  //   view      a function of (status, facts) for the fields that depend on more
  // Adding a state is one entry here.
  const CHECKING = {
    kind: "syncing", active: true, tone: "accent", headline: "Checking for changes",
    detail: "The pass is finding out what to copy.", progress: () => ({ done: 0, total: 0 }),
  };
  const FIRST_PASS = { kind: "waiting", active: true, headline: "Waiting for the first pass", detail: "It starts in a moment." };
  const STATES = [
    {
      kind: "refused", tone: "danger", when: (f) => f.admin, headline: "This account may not sync",
      detail: "It is the administrator's account (uid 0). Sign in with your own account to sync.", primary: null,
    },
    {
      kind: "waiting", active: true, when: (f) => f.state === "sync" && f.queued !== null,
      headline: (s, f) => "Waiting for its turn (" + f.queued + " ahead)",
      detail: "Other accounts on this appliance sync first; this pass starts after them.",
    },
    Object.assign({ when: (f) => f.state === "sync" && !f.copying }, CHECKING),
    {
      kind: "syncing", active: true, tone: "accent", when: (f) => f.state === "sync",
      headline: (s, f) => "Syncing " + f.done + " of " + plural(f.total, "file"),
      progress: (f) => ({ done: f.done, total: f.total }),
    },
    { kind: "failed", tone: "danger", when: (f) => f.failure !== null, view: failedView },
    // "stop", and a recorded failure the report does not name.
    { kind: "paused", tone: "warn", when: (f) => f.paused, headline: "Paused", detail: "No pass runs until you resume." },
    Object.assign({ when: (f) => (f.notFinished || f.state === "idle") && !f.ended }, FIRST_PASS),
    Object.assign({ when: (f) => f.notFinished && f.young }, CHECKING),
    {
      kind: "stopped", tone: "warn", when: (f) => f.notFinished, headline: "The last pass stopped before its end",
      detail: "It was cut short, not refused: the next scheduled pass picks up the rest, or sync now.",
      runNow: true, failure: "stopped",
    },
    { kind: "idle", tone: "ok", when: (f) => f.state === "idle", headline: "Up to date", runNow: true },
    {
      kind: "unknown", when: () => true, headline: "The appliance did not say what the sync is doing",
      detail: "The page asks again in a moment.", primary: null,
    },
  ];

  // Each kind as the page draws it, from the states above.
  const KINDS = {};
  for (const state of STATES) KINDS[state.kind] = { active: state.active === true, tone: state.tone || "" };

  // The state at the centre of the page: its kind (for styling and for the
  // announcement), the headline in plain words, what to do, and which
  // actions stand under it.
  //   primary: "pause" | "resume" | null  (the one toggle under the state)
  //   wayOut:  "folder" | "relink" | null (the way out of a failure that
  //            the toggle and Sync now do not give), wayOutLabel its button
  //   runNow:  "Sync now" beside the state
  //   progress: {done, total} while a pass counts its files; {done: 0,
  //            total: 0} while the count is not known
  //   engineWords: the engine's own message is worth showing below
  // nowSec is the appliance's clock (seconds), or null when not known.
  function describeState(status, nowSec) {
    const facts = factsOf(status, nowSec);
    const state = STATES.find((s) => s.when(facts, status));
    const view = {
      kind: state.kind, active: state.active === true, tone: state.tone || "", headline: "", detail: "",
      primary: facts.paused ? "resume" : "pause", wayOut: null, runNow: false, progress: null,
      engineWords: false, failure: null,
    };
    for (const key of ["headline", "detail", "primary", "runNow", "failure"]) {
      if (key in state) view[key] = typeof state[key] === "function" ? state[key](status, facts) : state[key];
    }
    if (state.progress) view.progress = state.progress(facts);
    if (state.view) Object.assign(view, state.view(status, facts));
    view.wayOutLabel = view.wayOut !== null ? WAY_OUTS[view.wayOut] : "";
    return view;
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
    if (!connection(conn).answering) return Math.max(wanted, PACE.downMs);
    if (isInteger(answerMs) && answerMs > 0) wanted = Math.max(wanted, answerMs * PACE.loadFactor);
    return active ? Math.min(wanted, PACE.ceilingMs) : wanted;
  }

  function isActive(view) {
    return view !== null && view.active === true;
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

  // ---- Actions ------------------------------------------------------------------------

  function endedSince(pending, status) {
    return isInteger(status.last_time) && status.last_time >= pending.sentAtSec;
  }

  // Every action that changes something, one entry each:
  //   fields   the request (explain=1 is added to every one)
  //   label    its button at rest; busy: while its change is awaited (the
  //            reply to the action only says it was taken)
  //   settled  whether a status report shows the change it asked for
  //   at       the field that takes its refusals (CODES may say otherwise)
  //   provider it waits for the cloud drive's provider: allowed longer
  const ACTIONS = {
    token: {
      fields: (v) => ({ act: "token", token: v.token, name: v.name, callback: v.callback }),
      label: "Link with this code", busy: "Linking…", at: "code", provider: true,
      settled: (p, s) => s.token !== "",
    },
    folder: {
      fields: (v) => ({ act: "folder", folder: v.folder, sync: v.sync }),
      busy: "Saving…",
      settled: (p, s) => s.folder === p.folder && s.sync === p.sync && s.paused === false,
    },
    pause: {
      fields: () => ({ act: "paused", paused: "true" }),
      label: "Pause", busy: "Pausing…",
      settled: (p, s) => s.paused === true,
    },
    // A pass that fails at once pauses again: the failure answers too.
    resume: {
      fields: () => ({ act: "paused", paused: "false" }),
      label: "Resume", busy: "Resuming…",
      settled: (p, s) => s.paused === false || endedSince(p, s),
    },
    // A pass is under way, or one ended after the request.
    run: {
      fields: () => ({ act: "run" }),
      label: "Sync now", busy: "Starting…",
      settled: (p, s) => s.status === "sync" || endedSince(p, s),
    },
    unlink: {
      fields: () => ({ act: "unlink" }),
      label: "Unlink account", busy: "Unlinking…",
      settled: (p, s) => s.token === "",
    },
  };

  // The request for an action. It always asks the endpoint to name why it
  // refuses (explain=1): where the reply says, the page says so.
  function actionRequest(action, values) {
    return Object.assign(ACTIONS[action].fields(values || {}), { explain: "1" });
  }

  function actionLabel(action) {
    return ACTIONS[action].label;
  }

  function busyLabel(action) {
    return ACTIONS[action] !== undefined ? ACTIONS[action].busy : "Working…";
  }

  // Whether the status report shows the change that the action asked for.
  function settles(pending, status) {
    return ACTIONS[pending.action] !== undefined ? ACTIONS[pending.action].settled(pending, status) : true;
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
    MODES, readReply, parseScriptReply, checkStatus, readStatus, connection, connectionTitle, connectionSentence,
    reachText, blockedReason, errorSentence, refusal, CODE_NOT_TAKEN, adminAccount, stepOf,
    describeState, announcement, lastPassText, actionRequest, actionLabel, busyLabel, settles,
    formChanged, folderProblem, withNonce, arrivedCode, historyItems, plural, pollDelay, isActive,
    sortNames, crumbs, FAILURES, STATES, KINDS, CODES, CONNECTION, ACTIONS,
  };
});

// The app page: shows what vellora-cgi reports for the signed-in user and
// sends the user's choices back to it.
//
// Every value that comes from a reply reaches the page through textContent
// or a DOM property, never as markup: an account name or a folder holding
// "<script>" shows as those characters.
"use strict";

(function () {
  const ENDPOINT = document.body.dataset.endpoint || "cgi/vellora-cgi";

  // A run reports its progress through the run log, so the page asks often
  // while one is active and rarely otherwise. Right after an action it asks
  // often for a while too: the first run starts a moment after the reply.
  const FAST_POLL_MS = 1000;
  const SLOW_POLL_MS = 15000;
  const AFTER_ACTION_MS = 8000;
  // The appliance answers its own page on the same small processor that
  // syncs: the page never asks again sooner than this many times as long as
  // the last answer took.
  const LOAD_FACTOR = 10;
  // The schedule starts a pass at every fifth minute of the clock.
  const SCHEDULE_STEP_MS = 5 * 60 * 1000;
  // "3 minutes ago" moves on between status requests too.
  const CLOCK_TICK_MS = 15000;

  const MODES = ["upload", "download", "sync"];

  // One plain sentence for every error code the endpoint knows.
  const ERROR_SENTENCES = {
    5000: "You are not signed in to the appliance. Sign in again, then reload this page.",
    5001: "The sync engine could not be started to link the account. Please try again.",
    5006: "Your settings on the appliance are missing or could not be saved. Reload the page and try again.",
    5009: "The last sync run stopped before it finished. The next scheduled run tries again.",
    5029: "The folder is not empty: only \"upload\" may start from a folder that already holds files.",
    5039: "Sync is paused because the last run failed. Resume to try again.",
    5302: "The appliance did not understand the request.",
    5401: "A settings file on the appliance could not be checked.",
    5402: "The appliance ran out of memory while handling the authorization code. Please try again.",
    5601: "The linked account cannot be reached: its authorization may have been withdrawn. Unlink it and link it again.",
    5611: "The sync folder is missing: choose an existing folder of a share.",
    5616: "Sync is paused because the disk is full. Free some space, then resume.",
  };

  const STATE_SENTENCES = {
    stop: "Sync is paused.",
    idle: "Everything is up to date.",
    sync: "A sync run is in progress.",
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    notice: $("notice"),
    accountState: $("account-state"),
    quota: $("quota"),
    quotaDrive: $("quota-drive"),
    quotaTrash: $("quota-trash"),
    quotaOther: $("quota-other"),
    quotaText: $("quota-text"),
    quotaLegend: $("quota-legend"),
    quotaDriveText: $("quota-drive-text"),
    quotaTrashText: $("quota-trash-text"),
    quotaOtherText: $("quota-other-text"),
    linkBox: $("link-box"),
    linkButton: $("link-button"),
    codeForm: $("code-form"),
    codeInput: $("code-input"),
    codeSubmit: $("code-submit"),
    codeHint: $("code-hint"),
    stateBadge: $("state-badge"),
    stateText: $("state-text"),
    progress: $("progress"),
    progressBar: $("progress-bar"),
    progressFill: $("progress-fill"),
    progressText: $("progress-text"),
    lastError: $("last-error"),
    lastErrorText: $("last-error-text"),
    folderState: $("folder-state"),
    lastSync: $("last-sync"),
    nextPass: $("next-pass"),
    folderForm: $("folder-form"),
    folderInput: $("folder-input"),
    browseButton: $("browse-button"),
    picker: $("picker"),
    pickerUp: $("picker-up"),
    pickerTitle: $("picker-title"),
    pickerNote: $("picker-note"),
    pickerList: $("picker-list"),
    pickerChoose: $("picker-choose"),
    pickerCancel: $("picker-cancel"),
    folderSave: $("folder-save"),
    pauseButton: $("pause-button"),
    unlinkButton: $("unlink-button"),
    unlinkDialog: $("unlink-dialog"),
  };

  // What the page knows from the latest status report.
  const page = {
    status: null,      // the latest successful reply
    userName: "",      // the appliance user, from the authorization address
    formEdited: false, // the user has touched the folder form since it was filled
    arrivedCode: null, // a code handed back by the consent page, with its state
    unreachable: false, // the last status request failed
    tookMs: 0,         // how long the last status request took
    skewMs: 0,         // the appliance's clock minus this browser's
  };

  // ---- Sentences -------------------------------------------------------

  function errorSentence(code) {
    const known = ERROR_SENTENCES[code];
    return known !== undefined ? known : "The appliance answered with error " + String(code) + ".";
  }

  // The sentence for a failed request; the endpoint's own message, when it
  // sends one, names the missing parameter.
  function replySentence(reply) {
    let sentence = errorSentence(reply.error_code);
    if (reply.error_code === 5302 && typeof reply.error_msg === "string" && reply.error_msg !== "") {
      sentence += " (" + reply.error_msg + ")";
    }
    return sentence;
  }

  // An error stays until the next action; news goes away by itself.
  const INFO_SHOWN_MS = 6000;
  let noticeTimer = null;

  function showNotice(text, kind) {
    clearTimeout(noticeTimer);
    el.notice.textContent = text;
    el.notice.className = kind === "info" ? "notice info" : "notice";
    el.notice.hidden = false;
    if (kind === "info") noticeTimer = setTimeout(clearNotice, INFO_SHOWN_MS);
  }

  function clearNotice() {
    clearTimeout(noticeTimer);
    el.notice.hidden = true;
    el.notice.textContent = "";
  }

  // ---- Requests ----------------------------------------------------------

  class HttpError extends Error {
    constructor(status) {
      super("HTTP " + status);
      this.status = status;
    }
  }

  function failureSentence(err) {
    if (err instanceof HttpError) {
      return "The appliance could not answer (HTTP " + err.status + ").";
    }
    if (err && err.message === "refused") return "The appliance refused the request.";
    return "The appliance does not answer. Check the connection; the page keeps trying.";
  }

  async function readReply(response) {
    if (!response.ok) throw new HttpError(response.status);
    const text = await response.text();
    try {
      return JSON.parse(text);
    } catch (_) {
      throw new Error("refused");
    }
  }

  // The reply's Date header tells the appliance's clock, to the second:
  // times in the status report are the appliance's, and "3 minutes ago"
  // must not depend on how well this browser's clock is set.
  function noteClock(response, sentAt) {
    const date = Date.parse(response.headers.get("Date") || "");
    if (!Number.isFinite(date)) return;
    const skew = date + 500 - (sentAt + Date.now()) / 2;
    page.skewMs = Math.abs(skew) < 2000 ? 0 : skew;
  }

  function applianceNow() {
    return Date.now() + page.skewMs;
  }

  function getJson(fields, onResponse) {
    const query = new URLSearchParams(fields);
    return fetch(ENDPOINT + "?" + query.toString(), {
      credentials: "same-origin",
      cache: "no-store",
    }).then((response) => {
      if (onResponse) onResponse(response);
      return readReply(response);
    });
  }

  async function getStatus() {
    const sentAt = Date.now();
    const started = performance.now();
    try {
      return await getJson({ act: "status" }, (response) => noteClock(response, sentAt));
    } finally {
      page.tookMs = performance.now() - started;
    }
  }

  // Actions that change something go as url-encoded POST bodies.
  function postAction(fields) {
    return fetch(ENDPOINT, {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields).toString(),
    }).then(readReply);
  }

  // The token action answers with a script that calls the function named in
  // "callback". It changes the account, so it goes by POST like the other
  // actions, and the call is read from the reply's body, never run: only its
  // argument, a JSON object, is taken. A refused parameter comes back wrapped
  // for no function at all, and a reply of the entry itself (no session) is
  // plain JSON.
  let scriptSeq = 0;
  async function scriptRequest(fields) {
    scriptSeq += 1;
    const name = "vellora_reply_" + Date.now().toString(36) + "_" + scriptSeq;
    const body = new URLSearchParams(fields);
    body.set("callback", name);
    const response = await fetch(ENDPOINT, {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body.toString(),
    });
    if (!response.ok) throw new HttpError(response.status);
    const text = (await response.text()).trim();
    let json = text;
    for (const open of [name + "(", "("]) {
      if (text.startsWith(open) && text.endsWith(")")) {
        json = text.slice(open.length, -1);
        break;
      }
    }
    try {
      return JSON.parse(json);
    } catch (_) {
      throw new Error("refused");
    }
  }

  // ---- Polling -------------------------------------------------------------

  let pollTimer = null;
  let fastUntil = 0;
  let requestSeq = 0;
  let shownSeq = 0;

  function schedulePoll() {
    clearTimeout(pollTimer);
    const active = page.status !== null &&
      (page.status.status === "sync" || firstPassStarting(page.status));
    const wanted = active || Date.now() < fastUntil ? FAST_POLL_MS : SLOW_POLL_MS;
    pollTimer = setTimeout(refresh, Math.max(wanted, page.tookMs * LOAD_FACTOR));
  }

  function pollFastForAWhile() {
    fastUntil = Date.now() + AFTER_ACTION_MS;
  }

  // Replies may overtake each other; only a newer one replaces what is shown.
  async function refresh() {
    clearTimeout(pollTimer);
    requestSeq += 1;
    const seq = requestSeq;
    try {
      const reply = await getStatus();
      if (seq < shownSeq) return;
      shownSeq = seq;
      if (reply.success === true) {
        if (page.unreachable) {
          page.unreachable = false;
          clearNotice();
        }
        render(reply);
      } else {
        showNotice(replySentence(reply));
      }
    } catch (err) {
      if (seq < shownSeq) return;
      shownSeq = seq;
      page.unreachable = true;
      showNotice(failureSentence(err));
    } finally {
      if (seq === requestSeq) schedulePoll();
    }
  }

  // ---- Rendering -------------------------------------------------------------

  function text(value) {
    return typeof value === "string" ? value : "";
  }

  function integer(value) {
    return typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : null;
  }

  // The account's user as the authorization address names it: everything
  // after "state=name%3D", which ends the address and is not encoded.
  function userFromUrl(url) {
    const mark = "&state=name%3D";
    const at = url.indexOf(mark);
    return at < 0 ? "" : url.slice(at + mark.length);
  }

  // Quota figures come as the engine printed them: plain byte counts, or a
  // number with a unit. Anything else is shown as it came, without a bar.
  const UNITS = { "": 1, b: 1, k: 1e3, kb: 1e3, kib: 1024, m: 1e6, mb: 1e6, mib: 1048576,
    g: 1e9, gb: 1e9, gib: 1073741824, t: 1e12, tb: 1e12, tib: 1099511627776 };

  function parseBytes(value) {
    const match = /^\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*$/.exec(text(value));
    if (match === null) return null;
    const unit = UNITS[match[2].toLowerCase()];
    return unit === undefined ? null : Number(match[1]) * unit;
  }

  function formatBytes(bytes) {
    const steps = ["bytes", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let step = 0;
    while (value >= 1024 && step < steps.length - 1) {
      value /= 1024;
      step += 1;
    }
    const shown = step === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 1 : 0);
    return shown + " " + steps[step];
  }

  function percent(part, whole) {
    if (!(whole > 0) || !(part > 0)) return 0;
    return Math.min(100, (part / whole) * 100);
  }

  // A share of the quota too small to see still gets a sliver of the bar.
  function visiblePercent(part, whole) {
    const exact = percent(part, whole);
    return exact > 0 ? Math.max(exact, 1) : 0;
  }

  function renderQuota(reply) {
    const total = parseBytes(reply.total);
    const used = parseBytes(reply.used);
    const aggr = parseBytes(reply.used_aggr);
    const trash = parseBytes(reply.used_trash);
    el.quota.hidden = false;
    if ([total, used, aggr, trash].some((v) => v === null)) {
      el.quotaDrive.parentElement.hidden = true;
      el.quotaLegend.hidden = true;
      el.quotaText.textContent = "Used " + text(reply.used) + " of " + text(reply.total) +
        " (all services " + text(reply.used_aggr) + ", trash " + text(reply.used_trash) + ")";
      return;
    }
    el.quotaDrive.parentElement.hidden = false;
    el.quotaLegend.hidden = false;
    const drive = Math.max(0, used - trash);
    const other = Math.max(0, aggr - used);
    const drivePct = visiblePercent(drive, total);
    const trashPct = Math.min(100 - drivePct, visiblePercent(trash, total));
    const otherPct = Math.min(100 - drivePct - trashPct, visiblePercent(other, total));
    el.quotaDrive.style.width = drivePct + "%";
    el.quotaTrash.style.width = trashPct + "%";
    el.quotaOther.style.width = otherPct + "%";
    const whole = Math.max(aggr, used);
    el.quotaText.textContent = formatBytes(whole) + " of " + formatBytes(total) + " used";
    el.quotaDriveText.textContent = formatBytes(drive);
    el.quotaTrashText.textContent = formatBytes(trash);
    el.quotaOtherText.textContent = formatBytes(other);
  }

  function renderAccount(reply) {
    const token = text(reply.token);
    el.accountState.dataset.linked = token === "" ? "no" : token === "true" ? "yes" : "broken";
    if (token === "true") {
      el.accountState.textContent = "Linked to " + text(reply.name);
      renderQuota(reply);
    } else if (token === "false") {
      el.accountState.textContent = "Linked, but the account cannot be reached.";
      el.quota.hidden = true;
    } else {
      el.accountState.textContent = "Not linked";
      el.quota.hidden = true;
    }

    const url = text(reply.url);
    const unlinked = token === "";
    if (unlinked) page.userName = userFromUrl(url);
    el.linkBox.hidden = !unlinked;
    el.codeForm.hidden = !unlinked;
    el.linkButton.disabled = url === "";
    el.unlinkButton.hidden = unlinked;
    offerArrivedCode(unlinked);
  }

  function renderProgress(reply) {
    const sum = integer(reply.file_sum);
    const done = integer(reply.file_sync_end);
    el.progress.hidden = false;
    if (sum === null || done === null || sum < 0) {
      // The run has not counted its files yet.
      el.progressFill.style.width = "0%";
      el.progressBar.setAttribute("aria-valuemax", "0");
      el.progressBar.setAttribute("aria-valuenow", "0");
      el.progressText.textContent = "Counting files…";
      return;
    }
    const shownDone = Math.max(0, done);
    el.progressFill.style.width = (sum > 0 ? percent(shownDone, sum) : 0) + "%";
    el.progressBar.setAttribute("aria-valuemax", String(sum));
    el.progressBar.setAttribute("aria-valuenow", String(Math.min(shownDone, sum)));
    el.progressText.textContent = sum > 0
      ? shownDone + " of " + sum + " files"
      : shownDone + " files done";
  }

  // The codes under which the report carries the engine's own error line.
  const CODES_WITH_DETAIL = [5009, 5039, 5616];

  // Before any pass has ended there is no run log to judge: the report's
  // "did not finish" (5009) then only means that the first pass has not
  // written its log yet.
  function firstPassStarting(reply) {
    return integer(reply.last_time) === null && reply.paused !== true &&
      text(reply.status) === "error" && integer(reply.err_msg) === 5009;
  }

  function renderState(reply) {
    const starting = firstPassStarting(reply);
    const state = starting ? "sync" : text(reply.status);
    const folder = text(reply.folder);
    const code = integer(reply.err_msg);
    // A user who has not chosen a folder yet is reported as an error; the
    // page shows it as the setup step it is.
    const unset = state === "error" && code === 5611 && folder === "";
    el.stateBadge.dataset.state = state;
    el.stateBadge.dataset.unset = unset ? "true" : "false";
    el.stateBadge.textContent = unset ? "no folder" : state !== "" ? state : "stop";
    if (unset) {
      el.stateText.textContent = "Choose a folder to sync.";
    } else if (starting) {
      el.stateText.textContent = "The first pass is starting.";
    } else if (state === "error") {
      el.stateText.textContent = errorSentence(code);
    } else if (state === "") {
      el.stateText.textContent = STATE_SENTENCES.stop;
    } else {
      el.stateText.textContent = STATE_SENTENCES[state] || "";
    }

    // The engine's own words on why the pass failed, as plain text.
    const detail = text(reply.last_error);
    const showDetail = state === "error" && CODES_WITH_DETAIL.includes(code) && detail !== "";
    el.lastErrorText.textContent = showDetail ? detail : "";
    el.lastError.hidden = !showDetail;

    if (state === "sync" && !starting) renderProgress(reply);
    else if (starting) renderProgress({});
    else el.progress.hidden = true;

    const mode = text(reply.sync);
    el.folderState.textContent = folder === ""
      ? "No folder chosen yet."
      : "Folder " + folder + (mode !== "" ? ", direction " + mode : "");
    renderTimes(reply);

    const paused = reply.paused === true;
    el.pauseButton.hidden = folder === "";
    el.pauseButton.textContent = paused ? "Resume" : "Pause";
    el.pauseButton.dataset.paused = paused ? "true" : "false";
  }

  // ---- When: the last pass and the next one ------------------------------------

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  function agoText(ms) {
    const minutes = Math.floor(Math.max(0, ms) / 60000);
    if (minutes < 1) return "less than a minute ago";
    if (minutes < 60) return plural(minutes, "minute") + " ago";
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return plural(hours, "hour") + " ago";
    return plural(Math.floor(hours / 24), "day") + " ago";
  }

  function inText(ms) {
    if (ms < 60000) return "in less than a minute";
    return "in " + plural(Math.ceil(ms / 60000), "minute");
  }

  function clockText(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  }

  // The lines about time change with the clock as well as with each reply.
  function renderTimes(reply) {
    const folder = text(reply.folder);
    const paused = reply.paused === true;
    const running = text(reply.status) === "sync" || firstPassStarting(reply);
    const lastSec = integer(reply.last_time);
    const now = applianceNow();

    el.lastSync.removeAttribute("title");
    if (folder === "") {
      el.lastSync.textContent = "";
    } else if (lastSec === null) {
      // No pass has ended yet, so there is no "previous" one to judge.
      el.lastSync.textContent = running ? "First pass in progress." : paused ? "No pass has run yet." : "";
    } else {
      const ago = agoText(now - lastSec * 1000);
      el.lastSync.textContent = reply.last_exec === true
        ? "Last synced " + ago + "."
        : "Last pass stopped before finishing, " + ago + ".";
      el.lastSync.title = new Date(lastSec * 1000 - page.skewMs).toLocaleString();
    }

    if (folder === "") {
      el.nextPass.textContent = "";
    } else if (paused) {
      el.nextPass.textContent = "No pass is scheduled while sync is paused.";
    } else {
      const next = (Math.floor(now / SCHEDULE_STEP_MS) + 1) * SCHEDULE_STEP_MS;
      el.nextPass.textContent = "Next scheduled pass at " + clockText(next) + " (" +
        inText(next - now) + ").";
    }
  }

  // The folder form shows the stored choice until the user edits it.
  function renderFolderForm(reply) {
    if (page.formEdited) return;
    el.folderInput.value = text(reply.folder);
    const mode = text(reply.sync);
    if (MODES.includes(mode)) {
      const radio = el.folderForm.querySelector('input[name="sync"][value="' + mode + '"]');
      if (radio) radio.checked = true;
    }
  }

  function render(reply) {
    // The reply that first finds a run ended can still read the previous
    // run's log; the next few replies settle it.
    if (page.status !== null && page.status.status === "sync" && reply.status !== "sync") {
      pollFastForAWhile();
    }
    page.status = reply;
    renderAccount(reply);
    renderState(reply);
    renderFolderForm(reply);
  }

  // ---- The code handed back by the consent page ----------------------------

  // The consent page sends the browser back here with ?code=…&state=…. The
  // code is put into the field for the user to submit: a page that linked
  // whatever account a crafted link carried would let anyone pick the
  // account that this appliance uploads to.
  function takeArrivedCode() {
    const query = new URLSearchParams(window.location.search);
    if (query.has("code")) {
      page.arrivedCode = { code: query.get("code"), state: query.get("state") || "" };
    } else if (query.has("error")) {
      showNotice("Linking was cancelled at the provider: nothing changed.", "info");
    } else {
      return;
    }
    window.history.replaceState(null, "", window.location.pathname);
  }

  function offerArrivedCode(unlinked) {
    const arrived = page.arrivedCode;
    if (arrived === null || !unlinked || page.userName === "") return;
    page.arrivedCode = null;
    if (arrived.state !== "name=" + page.userName) {
      el.codeHint.textContent = "An authorization code arrived for another user; it was not taken.";
      el.codeHint.hidden = false;
      return;
    }
    el.codeInput.value = arrived.code;
    el.codeHint.textContent = "The provider handed back a code. Submit it to link the account.";
    el.codeHint.hidden = false;
    el.codeSubmit.focus();
  }

  // ---- The folder picker --------------------------------------------------------

  // One level at a time: "/" lists the shares, a share path the folders in
  // it. Every entry is a button, so Tab, Enter and a screen reader work the
  // way they do everywhere else; the arrow keys move between entries.
  const picker = {
    path: "/",
    seq: 0,   // replies may overtake each other: only the latest is shown
  };

  function joinPath(path, name) {
    return (path.endsWith("/") ? path : path + "/") + name;
  }

  function parentPath(path) {
    const trimmed = path.replace(/\/+$/, "");
    const at = trimmed.lastIndexOf("/");
    return at <= 0 ? "/" : trimmed.slice(0, at);
  }

  function lastName(path) {
    const trimmed = path.replace(/\/+$/, "");
    return trimmed.slice(trimmed.lastIndexOf("/") + 1);
  }

  function pickerItems() {
    return Array.from(el.pickerList.querySelectorAll("button"));
  }

  function fillPicker(path, reply) {
    el.pickerList.replaceChildren();
    const names = Array.isArray(reply.folders) ? reply.folders.filter((n) => typeof n === "string") : [];
    for (const name of names) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "picker-item";
      button.dataset.name = name;
      button.textContent = name;
      button.setAttribute("aria-label", (path === "/" ? "Open share " : "Open folder ") + name);
      item.appendChild(button);
      el.pickerList.appendChild(item);
    }
    // The note is announced, so it names the place as well as the count.
    const where = path === "/" ? "Shares" : path;
    let note = path === "/" ? plural(names.length, "share")
      : plural(names.length, "folder") + " in " + path;
    if (names.length === 0) note = path === "/" ? "No share that you may open." : "No folders in " + path + ".";
    if (reply.truncated === true) {
      note = "The first " + names.length + " folders in " + path +
        " are shown: type the rest of the path in the field.";
    }
    el.pickerTitle.textContent = where;
    el.pickerNote.textContent = note;
  }

  // Shows path; focus then goes to the entry named focusName, else the
  // first entry, else the title, so that the keyboard is never lost.
  async function openPickerAt(path, focusName) {
    picker.seq += 1;
    const seq = picker.seq;
    el.pickerNote.textContent = "Loading…";
    let reply;
    try {
      reply = await getJson({ act: "folders", path: path });
    } catch (err) {
      if (seq !== picker.seq) return;
      el.pickerNote.textContent = failureSentence(err);
      return;
    }
    if (seq !== picker.seq) return;
    if (reply.success !== true) {
      el.pickerNote.textContent = reply.error_code === 5611
        ? "This folder cannot be opened: it is gone, or closed to you."
        : replySentence(reply);
      return;
    }
    picker.path = path;
    fillPicker(path, reply);
    el.pickerUp.disabled = path === "/";
    el.pickerChoose.disabled = path === "/";
    el.pickerChoose.textContent = path === "/" ? "Use this folder" : "Use " + path;
    const items = pickerItems();
    const target = items.find((b) => b.dataset.name === focusName) || items[0] || el.pickerTitle;
    target.focus();
  }

  function showPicker() {
    el.picker.hidden = false;
    el.browseButton.setAttribute("aria-expanded", "true");
    openPickerAt("/", null);
  }

  function hidePicker(focusBack) {
    picker.seq += 1;
    el.picker.hidden = true;
    el.browseButton.setAttribute("aria-expanded", "false");
    if (focusBack) el.browseButton.focus();
  }

  function onBrowse() {
    if (el.picker.hidden) showPicker();
    else hidePicker(true);
  }

  function onPickerClick(event) {
    const button = event.target.closest("button.picker-item");
    if (button === null) return;
    openPickerAt(joinPath(picker.path, button.dataset.name), null);
  }

  function onPickerUp() {
    if (picker.path === "/") return;
    openPickerAt(parentPath(picker.path), lastName(picker.path));
  }

  function onPickerChoose() {
    if (picker.path === "/") return;
    el.folderInput.value = picker.path;
    page.formEdited = true;
    hidePicker(false);
    el.folderInput.focus();
  }

  function onPickerKey(event) {
    if (event.key === "Escape") {
      event.preventDefault();
      hidePicker(true);
      return;
    }
    const items = pickerItems();
    const at = items.indexOf(document.activeElement);
    if (at < 0) {
      if (event.key === "Backspace" && document.activeElement === el.pickerTitle) onPickerUp();
      return;
    }
    let next = null;
    if (event.key === "ArrowDown") next = items[Math.min(at + 1, items.length - 1)];
    else if (event.key === "ArrowUp") next = items[Math.max(at - 1, 0)];
    else if (event.key === "Home") next = items[0];
    else if (event.key === "End") next = items[items.length - 1];
    else if (event.key === "Backspace") {
      event.preventDefault();
      onPickerUp();
      return;
    }
    if (next !== null) {
      event.preventDefault();
      next.focus();
    }
  }

  // ---- Actions ---------------------------------------------------------------

  async function runAction(button, work) {
    button.disabled = true;
    try {
      await work();
    } catch (err) {
      showNotice(failureSentence(err));
    } finally {
      button.disabled = false;
      pollFastForAWhile();
      refresh();
    }
  }

  function onLink() {
    const url = text(page.status && page.status.url);
    let target;
    try {
      target = new URL(url, window.location.href);
    } catch (_) {
      return;
    }
    // Only a web address may be opened, whatever the reply holds.
    if (target.protocol !== "https:" && target.protocol !== "http:") return;
    window.location.assign(target.href);
  }

  function onSubmitCode(event) {
    event.preventDefault();
    runAction(el.codeSubmit, async () => {
      clearNotice();
      const reply = await scriptRequest({
        act: "token",
        token: el.codeInput.value,
        name: page.userName,
      });
      if (reply.success !== true) {
        showNotice(replySentence(reply));
        return;
      }
      el.codeInput.value = "";
      el.codeHint.hidden = true;
      // The reply only says that the engine ran; whether it took the code
      // shows in the status.
      await refresh();
      if (page.status !== null && text(page.status.token) === "") {
        showNotice("The code was not accepted, so the account is still not linked. " +
          "Link the account again to get a new code.");
      } else {
        showNotice("The account is linked.", "info");
      }
    });
  }

  function chosenMode() {
    const checked = el.folderForm.querySelector('input[name="sync"]:checked');
    return checked ? checked.value : "";
  }

  function onSaveFolder(event) {
    event.preventDefault();
    runAction(el.folderSave, async () => {
      clearNotice();
      const reply = await postAction({
        act: "folder",
        folder: el.folderInput.value,
        sync: chosenMode(),
      });
      if (reply.success === true) {
        page.formEdited = false;
        showNotice("Saved. The first run starts now.", "info");
      } else {
        showNotice(replySentence(reply));
      }
    });
  }

  function onPause() {
    const pause = el.pauseButton.dataset.paused !== "true";
    runAction(el.pauseButton, async () => {
      clearNotice();
      const reply = await postAction({ act: "paused", paused: pause ? "true" : "false" });
      if (reply.success !== true) showNotice(replySentence(reply));
    });
  }

  function onUnlinkChosen() {
    if (el.unlinkDialog.returnValue !== "unlink") return;
    runAction(el.unlinkButton, async () => {
      clearNotice();
      const reply = await postAction({ act: "unlink" });
      if (reply.success === true) {
        page.formEdited = false;
        showNotice("The account is unlinked.", "info");
      } else {
        showNotice(replySentence(reply));
      }
    });
  }

  function onUnlink() {
    el.unlinkDialog.returnValue = "";
    el.unlinkDialog.showModal();
  }

  // ---- Start -------------------------------------------------------------------

  takeArrivedCode();
  el.linkButton.addEventListener("click", onLink);
  el.codeForm.addEventListener("submit", onSubmitCode);
  el.folderForm.addEventListener("submit", onSaveFolder);
  el.folderForm.addEventListener("input", () => { page.formEdited = true; });
  el.pauseButton.addEventListener("click", onPause);
  el.unlinkButton.addEventListener("click", onUnlink);
  el.unlinkDialog.addEventListener("close", onUnlinkChosen);
  el.browseButton.addEventListener("click", onBrowse);
  el.pickerList.addEventListener("click", onPickerClick);
  el.pickerUp.addEventListener("click", onPickerUp);
  el.pickerChoose.addEventListener("click", onPickerChoose);
  el.pickerCancel.addEventListener("click", () => hidePicker(true));
  el.picker.addEventListener("keydown", onPickerKey);
  setInterval(() => {
    if (page.status !== null) renderTimes(page.status);
  }, CLOCK_TICK_MS);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refresh();
  });
  refresh();
})();
